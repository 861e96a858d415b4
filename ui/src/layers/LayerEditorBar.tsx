// The layer editor's top bar (undo, redo, split, exports, close) and its status line.
import { ErrorText } from '../common/ErrorText';
import type { LayerStatus } from './useLayerJobs';

export function LayerEditorBar(props: {
  name: string;
  canUndo: boolean;
  canRedo: boolean;
  /** Whether there is a document to export and nothing is running. */
  canExport: boolean;
  onStep: (back: boolean) => void;
  onSplit: () => void;
  onExportToLibrary: () => void;
  onExportPsd: () => void;
  onExportAi: () => void;
  onClose: () => void;
}) {
  const off = !props.canExport;
  return (
    <header className="layer-editor-bar">
      <h2>图层编辑 · {props.name}</h2>
      <div className="layer-editor-actions">
        <button onClick={() => props.onStep(true)} disabled={!props.canUndo} title="Ctrl+Z">
          撤销
        </button>
        <button onClick={() => props.onStep(false)} disabled={!props.canRedo} title="Ctrl+Shift+Z">
          重做
        </button>
        <button onClick={props.onSplit}>拆分</button>
        <button onClick={props.onExportToLibrary} disabled={off}>
          导出到素材库
        </button>
        <button onClick={props.onExportPsd} disabled={off}>
          导出 PSD
        </button>
        <button onClick={props.onExportAi} disabled={off}>
          导出 AI
        </button>
        <button onClick={props.onClose}>关闭</button>
      </div>
    </header>
  );
}

export function LayerStatusLine(props: { status: LayerStatus | null; saveError: string | null }) {
  const { status, saveError } = props;
  if (!status && !saveError) return null;
  return (
    <div className="layer-status" role="status" data-testid="layer-status">
      {status?.busy &&
        (typeof status.progress === 'number' ? (
          <progress aria-label="进度" max={100} value={status.progress} />
        ) : (
          <progress aria-label="进度" />
        ))}
      {status && <span className={status.error ? 'error-text' : undefined}>{status.text}</span>}
      {saveError && (
        <span className="error-text" data-testid="layer-save-error">
          保存失败：
          <ErrorText text={saveError} />
        </span>
      )}
    </div>
  );
}
