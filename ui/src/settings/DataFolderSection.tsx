// 资料目录: where the program keeps collected media and project folders. A move is previewed
// under a chosen parent, scheduled with that preview's token and carried out at the next start,
// so the restart waits for every pending save. Old-layout media (历史素材) move the same way.
import { ErrorText } from '../common/ErrorText';
import { HistoryDialog, MoveDialog } from './DataFolderDialogs';
import { useDataFolder } from './useDataFolder';

const STATES: Record<string, string> = {
  pending: '等待重新启动后执行',
  copying: '正在复制',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

export function DataFolderSection() {
  const f = useDataFolder();
  const { status, error, config, migration, names, all, saved, dialog, restart } = f;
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
          <button data-testid="data-folder-move" disabled={!status} onClick={f.chooseMove}>
            迁移资料目录…
          </button>
          <button onClick={() => void f.previewHistory()} data-testid="history-preview">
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
              <button data-testid="migration-cancel" onClick={f.cancelMigration}>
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
              <button className="link" onClick={() => void f.place(p, false)}>
                移除
              </button>
            </li>
          ))}
        </ul>
        <div className="inline-form">
          <button onClick={f.addPlace}>添加常用目录…</button>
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
          <button onClick={f.countAll}>统计全部资料</button>
          <button data-testid="save-records" onClick={f.saveRecords}>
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
        <MoveDialog
          dialog={dialog}
          shown={f.moveShown}
          busy={f.busy}
          onClose={() => f.setDialog(null)}
          onSchedule={() => void f.scheduleMove()}
          onPreview={(parent) => void f.previewMove(parent)}
        />
      )}
      {dialog?.kind === 'history' && (
        <HistoryDialog
          dialog={dialog}
          busy={f.busy}
          onChange={f.setDialog}
          onClose={() => f.setDialog(null)}
          onSchedule={() => void f.scheduleHistory()}
          onPreview={() => void f.previewHistory()}
        />
      )}
      {restart.element}
    </div>
  );
}
