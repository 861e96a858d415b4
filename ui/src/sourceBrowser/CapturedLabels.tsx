// The label names a capture's analysis gave the picture, on its card.
import { useStore } from '../common/store';
import { capturedLabels } from './capturedLabels';
import './sourceBrowser.css';

export function CapturedLabels(props: { assetId: string }) {
  const labels = useStore(capturedLabels).get(props.assetId);
  if (!labels || labels.length === 0) return null;
  return (
    <div className="captured-labels" data-testid="captured-labels">
      {labels.map((name) => (
        <span key={name}>#{name}</span>
      ))}
    </div>
  );
}
