// The profiles listed beside the detail: this folder's own, then the imported ones.
import type { VisualProfileSummary } from '../ipc/types';
import { EXTRACTOR_LABEL, STATUS_LABEL } from './profileModel';

export function ProfileList(props: {
  /** Null until the list is first read. */
  list: VisualProfileSummary[] | null;
  own: VisualProfileSummary[];
  imported: VisualProfileSummary[];
  activeId: string | null;
  onOpen: (id: string) => void;
}) {
  const { own, imported, activeId } = props;
  return (
    <aside className="vp-list" data-testid="vp-list">
      <h3>本文件夹</h3>
      {props.list && own.length === 0 && (
        <div className="muted">还没有视觉设定，点「本地提炼」或「云端提炼」开始。</div>
      )}
      {own.map((p) => (
        <ProfileRow key={p.id} p={p} active={activeId === p.id} onOpen={() => props.onOpen(p.id)} />
      ))}
      {imported.length > 0 && <h3>导入的设定</h3>}
      {imported.map((p) => (
        <ProfileRow key={p.id} p={p} active={activeId === p.id} onOpen={() => props.onOpen(p.id)} />
      ))}
    </aside>
  );
}

function ProfileRow(props: { p: VisualProfileSummary; active: boolean; onOpen: () => void }) {
  const { p } = props;
  return (
    <button
      className={`vp-row${props.active ? ' active' : ''}`}
      data-testid="vp-row"
      data-status={p.status}
      onClick={props.onOpen}
    >
      <span className="vp-row-name">
        {p.name} · v{p.version}
      </span>
      <span className={`vp-badge vp-${p.status}`}>{STATUS_LABEL[p.status] ?? p.status}</span>
      <span className="muted">
        {EXTRACTOR_LABEL[p.extractor] ?? p.extractor} · {p.ruleCount} 条规则
      </span>
    </button>
  );
}
