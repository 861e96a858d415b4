// 资料目录: where the program keeps collected media and project folders. A move is previewed
// under a chosen parent, scheduled with that preview's token and carried out at the next start,
// so the restart waits for every pending save. Old-layout media (历史素材) move the same way.
import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import { useRestartPrompt } from '../common/RestartPrompt';
import {
  fileWorkspaceAll,
  fileWorkspaceHistoryPreview,
  fileWorkspaceHistorySchedule,
  fileWorkspaceMoveCancel,
  fileWorkspaceMovePreview,
  fileWorkspaceMoveSchedule,
  fileWorkspacePlace,
  fileWorkspaceSaveRecords,
  fileWorkspaceStatus,
  listProjects,
  openDialog,
} from '../ipc/commands';
import type {
  FileWorkspaceHistoryPreview,
  FileWorkspaceMovePreview,
  FileWorkspaceStatus,
  FolderMediaScan,
  SavedRecordsSummary,
} from '../ipc/types';
import { errorText } from '../ipc/transport';
import { StopWorkflows } from '../workflow/StopWorkflows';
import { stopMayLift } from '../workflow/runner/stopRuns';
import { current, tokenFor, type Held } from '../files/previewToken';
import { ErrorText } from '../common/ErrorText';

interface Migration {
  id: string;
  state: string;
  source: string;
  target: string;
  error: string | null;
}

const STATES: Record<string, string> = {
  pending: '等待重新启动后执行',
  copying: '正在复制',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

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

function migrationOf(status: FileWorkspaceStatus | null): Migration | null {
  const m = status?.migration;
  if (!m || typeof m !== 'object') return null;
  return m as Migration;
}

async function pickFolder(title: string): Promise<string | null> {
  const dir = await openDialog({ title, directory: true, multiple: false });
  return typeof dir === 'string' && dir ? dir : null;
}

type Dialog =
  | {
      kind: 'move';
      parent: string;
      held: Held<{ parent: string }, FileWorkspaceMovePreview> | null;
      error: string | null;
    }
  | { kind: 'history'; preview: FileWorkspaceHistoryPreview | null; skip: boolean; error: string | null }
  | null;

export function DataFolderSection() {
  const [status, setStatus] = useState<FileWorkspaceStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const [all, setAll] = useState<FolderMediaScan | null>(null);
  const [saved, setSaved] = useState<SavedRecordsSummary | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [busy, setBusy] = useState(false);
  const restart = useRestartPrompt();

  const refresh = useCallback(
    () =>
      fileWorkspaceStatus().then(
        (s) => {
          setStatus(s);
          setError(null);
        },
        (e: unknown) => setError(errorText(e)),
      ),
    [],
  );
  useEffect(() => {
    void refresh();
    listProjects().then(
      (list) => setNames(new Map(list.map((p) => [p.id, p.name]))),
      () => {},
    );
  }, [refresh]);

  const migration = migrationOf(status);
  const config = status?.config;

  const place = async (path: string, added: boolean) => {
    try {
      await fileWorkspacePlace({ path, added });
      await refresh();
    } catch (e) {
      reportError(added ? '添加常用目录失败' : '移除常用目录失败', e);
    }
  };

  const previewMove = async (parent: string) => {
    setDialog({ kind: 'move', parent, held: null, error: null });
    try {
      const plan = await fileWorkspaceMovePreview({ parent });
      // Only for the parent still shown: a newer pick replaces this answer.
      setDialog((d) => (d?.kind === 'move' && d.parent === parent ? { ...d, held: { key: { parent }, plan } } : d));
    } catch (e) {
      setDialog((d) => (d?.kind === 'move' && d.parent === parent ? { ...d, error: errorText(e) } : d));
    }
  };

  const scheduleMove = async () => {
    if (dialog?.kind !== 'move') return;
    const token = tokenFor({ parent: dialog.parent }, dialog.held);
    if (!token) return;
    setBusy(true);
    try {
      await fileWorkspaceMoveSchedule({ parent: dialog.parent, token });
      const target = dialog.held?.plan.target ?? '';
      setDialog(null);
      await refresh();
      await restart.ask(`资料目录将在重新启动时迁移到 ${target}。`);
    } catch (e) {
      setDialog({ ...dialog, error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  const previewHistory = async () => {
    setDialog({ kind: 'history', preview: null, skip: false, error: null });
    try {
      const preview = await fileWorkspaceHistoryPreview();
      setDialog((d) => (d?.kind === 'history' ? { ...d, preview } : d));
    } catch (e) {
      setDialog((d) => (d?.kind === 'history' ? { ...d, error: errorText(e) } : d));
    }
  };

  const scheduleHistory = async () => {
    if (dialog?.kind !== 'history' || !dialog.preview) return;
    setBusy(true);
    try {
      await fileWorkspaceHistorySchedule({ token: dialog.preview.token, skipMissing: dialog.skip });
      setDialog(null);
      await refresh();
      await restart.ask('历史素材将在重新启动时迁移到资料目录。');
    } catch (e) {
      setDialog({ ...dialog, error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  const moveShown = dialog?.kind === 'move' ? current({ parent: dialog.parent }, dialog.held) : null;

  return (
    <div className="data-folder" data-testid="data-folder">
      {error && (
        <div className="error-box">
          <ErrorText text={error} />
        </div>
      )}
      <div className="setting-row column">
        <span className="setting-text">
          <span>资料目录位置</span>
          <small className="muted" data-testid="data-folder-root">
            {config?.root ?? `未设置（将使用 ${status?.proposed_root ?? '…'}）`}
          </small>
        </span>
        <div className="inline-form">
          <button
            data-testid="data-folder-move"
            disabled={!status}
            onClick={async () => {
              const parent = await pickFolder('选择资料目录的新位置（父文件夹）').catch((e: unknown) => {
                reportError('打开文件夹选择失败', e);
                return null;
              });
              if (parent) void previewMove(parent);
            }}
          >
            迁移资料目录…
          </button>
          <button onClick={() => void previewHistory()} data-testid="history-preview">
            预览历史素材迁移
          </button>
        </div>
      </div>
      {migration && (
        <div className={`setting-row column migration ${migration.state}`} data-testid="data-folder-migration">
          <span className="setting-text">
            <span>
              迁移计划：<span data-testid="migration-state">{STATES[migration.state] ?? migration.state}</span>
            </span>
            <small className="muted">
              {migration.source} → {migration.target}
            </small>
            {migration.error && (
              <small className="error-text">
                <ErrorText text={migration.error} />
              </small>
            )}
          </span>
          {migration.state === 'pending' && (
            <div className="inline-form">
              <button
                data-testid="migration-cancel"
                onClick={() =>
                  fileWorkspaceMoveCancel().then(
                    () => void refresh(),
                    (e) => reportError('取消迁移失败', e),
                  )
                }
              >
                取消迁移
              </button>
              <button onClick={() => void restart.ask('重新启动后执行资料目录迁移。')}>重新启动</button>
            </div>
          )}
        </div>
      )}
      <div className="setting-row column">
        <span className="setting-text">
          <span>常用目录</span>
          <small className="muted">本机文件中可快速打开的文件夹。</small>
        </span>
        <ul className="plain-list" data-testid="data-folder-places">
          {config?.places.map((p) => (
            <li key={p}>
              <span className="files-path">{p}</span>
              <button className="link" onClick={() => void place(p, false)}>
                移除
              </button>
            </li>
          ))}
        </ul>
        <div className="inline-form">
          <button
            onClick={async () => {
              const dir = await pickFolder('添加常用目录').catch(() => null);
              if (dir) void place(dir, true);
            }}
          >
            添加常用目录…
          </button>
        </div>
      </div>
      {config && Object.keys(config.projects).length > 0 && (
        <div className="setting-row column">
          <span className="setting-text">项目文件夹</span>
          <ul className="plain-list">
            {Object.entries(config.projects).map(([id, path]) => (
              <li key={id}>
                <span>{names.get(id) ?? id}</span> <span className="muted files-path">{path}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="setting-row column">
        <span className="setting-text">
          <span>全部资料</span>
          {all && (
            <small className="muted" data-testid="data-folder-all">
              共 {all.entries.length} 个图片和视频文件
              {all.unavailable.length > 0 && `，${all.unavailable.length} 个文件夹无法读取`}
            </small>
          )}
        </span>
        {all && all.unavailable.length > 0 && (
          <ul className="plain-list error-text small">
            {all.unavailable.map((u) => (
              <li key={u}>{u}</li>
            ))}
          </ul>
        )}
        <div className="inline-form">
          <button onClick={() => fileWorkspaceAll().then(setAll, (e) => reportError('读取资料目录失败', e))}>
            统计全部资料
          </button>
          <button
            data-testid="save-records"
            onClick={async () => {
              const dir = await pickFolder('选择要保存随图资料的文件夹').catch(() => null);
              if (!dir) return;
              fileWorkspaceSaveRecords({ root: dir }).then(
                (s) => {
                  setSaved(s);
                  notify('已保存随图资料');
                },
                (e) => reportError('保存随图资料失败', e),
              );
            }}
          >
            保存随图资料…
          </button>
          {saved && (
            <span className="muted small" data-testid="save-records-result">
              共 {saved.total} 项，待写入 {saved.pending} 项，仅本机 {saved.local} 项
            </span>
          )}
        </div>
      </div>

      {dialog?.kind === 'move' && (
        <Modal
          title="迁移资料目录"
          testId="move-dialog"
          onClose={() => setDialog(null)}
          actions={
            <>
              <button onClick={() => setDialog(null)}>取消</button>
              <button
                className="primary"
                data-testid="move-schedule"
                disabled={busy || !moveShown}
                onClick={() => void scheduleMove()}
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
              {stopMayLift(dialog.error) && <StopWorkflows onStopped={() => void previewMove(dialog.parent)} />}
            </div>
          )}
          <p className="muted small">迁移在下次启动时进行，完成前请勿关闭程序。</p>
        </Modal>
      )}
      {dialog?.kind === 'history' && (
        <Modal
          title="历史素材迁移"
          testId="history-dialog"
          onClose={() => setDialog(null)}
          actions={
            <>
              <button onClick={() => setDialog(null)}>取消</button>
              <button
                className="primary"
                data-testid="history-schedule"
                disabled={busy || !dialog.preview || (dialog.preview.missing.length > 0 && !dialog.skip)}
                onClick={() => void scheduleHistory()}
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
                      onChange={(e) => setDialog({ ...dialog, skip: e.target.checked })}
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
              {stopMayLift(dialog.error) && <StopWorkflows onStopped={() => void previewHistory()} />}
            </div>
          )}
        </Modal>
      )}
      {restart.element}
    </div>
  );
}
