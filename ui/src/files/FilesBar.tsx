// The file browser's bar (its two tabs, and the folder's way up, path, count, refresh and place),
// the row of places, and the refusal shown when a file points into the outside references.
import { notify, reportError } from '../common/notices';
import { fileWorkspacePlace } from '../ipc/commands';
import type { BrowseReply } from '../ipc/types';

export type FilesTab = 'files' | 'references';

export function FilesBar(props: {
  /** The tabs show only inside a project. */
  projectId?: string | null;
  tab: FilesTab;
  setTab: (tab: FilesTab) => void;
  reply: BrowseReply | null;
  go: (to: string | null) => void;
  refresh: () => void;
  setPlaces: (places: string[]) => void;
}) {
  const { tab, setTab, reply, go } = props;
  return (
    <div className="files-bar">
      {props.projectId && (
        <div className="segmented">
          <button className={tab === 'files' ? 'active' : ''} onClick={() => setTab('files')}>
            文件
          </button>
          <button
            className={tab === 'references' ? 'active' : ''}
            onClick={() => setTab('references')}
            data-testid="references-tab"
          >
            外部引用
          </button>
        </div>
      )}
      {tab === 'files' && (
        <>
          <button
            onClick={() => go(reply?.parent ?? null)}
            disabled={!reply?.parent}
            data-testid="files-up"
            title="上一级（Backspace）"
          >
            ↑ 上一级
          </button>
          <span className="files-path" data-testid="files-path" title={reply?.path}>
            {reply?.path ?? '…'}
          </span>
          <span className="muted small">{reply ? `${reply.total} 项` : ''}</span>
          <button onClick={props.refresh}>刷新</button>
          <button
            disabled={!reply}
            data-testid="files-add-place"
            onClick={() =>
              reply &&
              fileWorkspacePlace({ path: reply.path, added: true }).then(
                (cfg) => {
                  props.setPlaces(cfg.places);
                  notify('已加为常用目录');
                },
                (e) => reportError('加为常用目录失败', e),
              )
            }
          >
            加为常用目录
          </button>
        </>
      )}
    </div>
  );
}

export function FilePlaces(props: { places: string[]; go: (to: string) => void }) {
  if (props.places.length === 0) return null;
  return (
    <div className="files-places" data-testid="files-places">
      <span className="muted small">常用目录</span>
      {props.places.map((p) => (
        <button key={p} className="chip" onClick={() => props.go(p)} title={p}>
          {p.split(/[\\/]/).filter(Boolean).pop() ?? p}
        </button>
      ))}
    </div>
  );
}

export function FilesRefusal(props: {
  refusal: string;
  /** Offers the references tab, which shows only inside a project. */
  onReferences: (() => void) | null;
  onClose: () => void;
}) {
  return (
    <div className="error-box" data-testid="files-refusal">
      {props.refusal}
      {props.onReferences && <button onClick={props.onReferences}>打开外部引用</button>}
      <button className="icon-button" aria-label="关闭" onClick={props.onClose}>
        ×
      </button>
    </div>
  );
}
