// The screenshot windows' view. Capturing and pinning belong to the screenshot feature, which
// is not built yet: the view says which window it is and can close itself.
import { windowCommand } from '../ipc/commands';
import { reportError } from '../common/notices';
import './screenshot.css';

export default function ScreenshotView(props: { mode: string | null }) {
  const pin = props.mode === 'pin';
  return (
    <div className="screenshot-view" data-testid="screenshot-view" data-mode={pin ? 'pin' : 'capture'}>
      <div className="screenshot-hint">
        <strong>{pin ? '栖羽贴图' : '栖羽截图'}</strong>
        <span>{pin ? '贴图功能尚未提供' : '截图功能尚未提供'}</span>
        <button onClick={() => windowCommand('close').catch((e) => reportError('关闭窗口失败', e))}>关闭</button>
      </div>
    </div>
  );
}
