// The two dialogs of 资料目录: a move of the data folder under a new parent, and the move of
// old-layout media (历史素材) into it. Each shows its preview, and a refusal with a way to stop
// the workflows that cause it.
import { ErrorText } from '../common/ErrorText';
import { Modal } from '../common/Modal';
import type { FileWorkspaceMovePreview } from '../ipc/types';
import { StopWorkflows } from '../workflow/StopWorkflows';
import { stopMayLift } from '../workflow/runner/stopRuns';
import type { HistoryDialogState, MoveDialogState } from './useDataFolder';

/** Sizes as people read them. */
export function bytesText(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

export function MoveDialog(props: {
  dialog: MoveDialogState;
  shown: { plan: FileWorkspaceMovePreview } | null;
  busy: boolean;
  onClose: () => void;
  onSchedule: () => void;
  onPreview: (parent: string) => void;
}) {
  const { dialog, shown: moveShown } = props;
  return (
    <Modal
      title="迁移资料目录"
      testId="move-dialog"
      onClose={props.onClose}
      actions={
        <>
          <button onClick={props.onClose}>取消</button>
          <button
            className="primary"
            data-testid="move-schedule"
            disabled={props.busy || !moveShown}
            onClick={props.onSchedule}
          >
            安排迁移
          </button>
        </>
      }
    >
      {moveShown ? (
        <dl className="facts" data-testid="move-preview">
          <dt>当前位置</dt>
          <dd>{moveShown.plan.source}</dd>
          <dt>新位置</dt>
          <dd data-testid="move-target">{moveShown.plan.target}</dd>
          {moveShown.plan.create_only ? (
            <>
              <dt>内容</dt>
              <dd>当前资料目录不存在，将直接在新位置创建。</dd>
            </>
          ) : (
            <>
              <dt>文件</dt>
              <dd>
                {moveShown.plan.files} 个，共 {bytesText(moveShown.plan.bytes)}
              </dd>
              <dt>项目文件夹</dt>
              <dd>{moveShown.plan.projects} 个</dd>
            </>
          )}
        </dl>
      ) : (
        !dialog.error && <p className="muted">正在检查新位置…</p>
      )}
      {dialog.error && (
        <div className="error-box" data-testid="move-error">
          <span>
            <ErrorText text={dialog.error} />
          </span>
          {stopMayLift(dialog.error) && <StopWorkflows onStopped={() => props.onPreview(dialog.parent)} />}
        </div>
      )}
      <p className="muted small">迁移在下次启动时进行，完成前请勿关闭程序。</p>
    </Modal>
  );
}

export function HistoryDialog(props: {
  dialog: HistoryDialogState;
  busy: boolean;
  onChange: (dialog: HistoryDialogState) => void;
  onClose: () => void;
  onSchedule: () => void;
  onPreview: () => void;
}) {
  const { dialog } = props;
  return (
    <Modal
      title="历史素材迁移"
      testId="history-dialog"
      onClose={props.onClose}
      actions={
        <>
          <button onClick={props.onClose}>取消</button>
          <button
            className="primary"
            data-testid="history-schedule"
            disabled={props.busy || !dialog.preview || (dialog.preview.missing.length > 0 && !dialog.skip)}
            onClick={props.onSchedule}
          >
            安排迁移
          </button>
        </>
      }
    >
      {dialog.preview ? (
        <>
          <p>
            将 {dialog.preview.files} 个文件（{bytesText(dialog.preview.bytes)}）从 {dialog.preview.source} 迁移到{' '}
            {dialog.preview.target}。
          </p>
          <p className="muted small">
            项目文件夹 {dialog.preview.folders.length} 个，全局素材 {dialog.preview.global} 个，多项目共用{' '}
            {dialog.preview.shared} 个。
          </p>
          {dialog.preview.folders.length > 0 && (
            <ul className="plain-list small">
              {dialog.preview.folders.map((f) => (
                <li key={f.id}>
                  {f.name}：{f.files} 个文件
                </li>
              ))}
            </ul>
          )}
          {dialog.preview.missing.length > 0 && (
            <div className="error-box history-missing" data-testid="history-missing">
              <p>以下 {dialog.preview.missing.length} 个文件已不存在，不会迁移：</p>
              <ul className="plain-list small">
                {dialog.preview.missing.slice(0, 20).map((m) => (
                  <li key={m.id}>{m.path}</li>
                ))}
              </ul>
              <label>
                <input
                  type="checkbox"
                  checked={dialog.skip}
                  data-testid="history-skip"
                  onChange={(e) => props.onChange({ ...dialog, skip: e.target.checked })}
                />{' '}
                跳过这些缺失的文件
              </label>
            </div>
          )}
        </>
      ) : (
        !dialog.error && <p className="muted">正在统计历史素材…</p>
      )}
      {dialog.error && (
        <div className="error-box" data-testid="history-error">
          <span>
            <ErrorText text={dialog.error} />
          </span>
          {stopMayLift(dialog.error) && <StopWorkflows onStopped={props.onPreview} />}
        </div>
      )}
    </Modal>
  );
}
