// The editor's side: the list of marks, the chosen mark's text, and where the picture goes.
import { KIND_TEXT } from './marks';
import type { MarkEdits } from './useMarkEdits';

export function AnnotateSide(props: {
  marks: Pick<MarkEdits, 'marks' | 'selected' | 'chosen' | 'setToken' | 'startToken' | 'endToken' | 'remove'>;
  /** A mark picked from the list, to be edited with the select tool. */
  onPick: (id: string) => void;
  /** Whether the picture is there to be kept. */
  ready: boolean;
  busy: string | null;
  onKeep: () => void;
  projects?: { id: string; name: string }[];
  project: string;
  onProject: (id: string) => void;
  onUseAsReference: () => void;
  onClose: () => void;
}) {
  const { marks, selected, chosen } = props.marks;
  const { busy, ready } = props;
  return (
    <aside className="annotate-side">
      <h4>标注（{marks.length}）</h4>
      <ol className="annotate-list" data-testid="annotate-marks">
        {marks.map((m) => (
          <li key={m.id} className={m.id === selected ? 'active' : ''} onClick={() => props.onPick(m.id)}>
            <span className="mark-dot" style={{ background: m.color }} />
            <span className="muted">{KIND_TEXT[m.kind]}</span>
            <span className="mark-token">{m.token}</span>
          </li>
        ))}
      </ol>
      {chosen && (
        <div className="annotate-edit">
          <label className="field">
            <span>标记文字</span>
            <input
              aria-label="标记文字"
              value={chosen.token}
              onFocus={props.marks.startToken}
              onBlur={props.marks.endToken}
              onChange={(e) => props.marks.setToken(e.target.value)}
            />
          </label>
          <button className="danger" onClick={props.marks.remove}>
            删除标记
          </button>
        </div>
      )}
      <div className="annotate-actions">
        {busy && <span className="muted">{busy}</span>}
        <button className="primary" disabled={!ready || !!busy} onClick={props.onKeep} title="Ctrl+S">
          保存到素材库
        </button>
        {props.projects && (
          <label className="field">
            <span>用作参考的项目</span>
            <select value={props.project} aria-label="参考项目" onChange={(e) => props.onProject(e.target.value)}>
              <option value="">{props.projects.length ? '选择项目…' : '还没有项目'}</option>
              {props.projects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <button disabled={!ready || !!busy || (!!props.projects && !props.project)} onClick={props.onUseAsReference}>
          用作参考
        </button>
        <button onClick={props.onClose}>关闭</button>
      </div>
    </aside>
  );
}
