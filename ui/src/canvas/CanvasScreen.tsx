import type { CanvasSnapshot } from '../ipc/types';
import type { OpenProject } from './quickCanvas';

export default function CanvasScreen(props: {
  project: OpenProject;
  snapshot: CanvasSnapshot | null;
  onClose: () => void;
}) {
  return (
    <div className="canvas-screen" data-testid="canvas-screen">
      <button onClick={props.onClose}>返回项目列表</button>
      <span data-testid="canvas-title">{props.project.name}</span>
      <span>{props.snapshot?.nodes.length ?? 0}</span>
    </div>
  );
}
