// The workflow document beside the canvas: its revision, an active run's status (read only) and
// the raw document. The cards themselves are edited on the canvas; nothing here starts a run.
import { useState, useSyncExternalStore } from 'react';
import { statusText } from '../cards/agentPayload';
import { activeRun, CONFLICT, typedDoc, WorkflowSession } from './workflowDoc';
import { RunsSection } from './runner/RunControls';
import './workflow.css';

function JsonEditor(props: { text: string; readOnly: boolean; onApply: (v: unknown) => void }) {
  const [draft, setDraft] = useState(props.text);
  const [bad, setBad] = useState<string | null>(null);
  return (
    <div className="workflow-json">
      <textarea
        aria-label="工作流 JSON"
        data-testid="workflow-json"
        value={draft}
        readOnly={props.readOnly}
        onChange={(e) => setDraft(e.target.value)}
        spellCheck={false}
      />
      {bad && <div className="error-text">{bad}</div>}
      <button
        disabled={props.readOnly}
        onClick={() => {
          try {
            props.onApply(JSON.parse(draft));
            setBad(null);
          } catch (e) {
            // The text stays as typed.
            setBad(`JSON 格式有误：${(e as Error).message}`);
          }
        }}
      >
        应用
      </button>
    </div>
  );
}

const NONE = () => () => {};

export function WorkflowPanel(props: { session: WorkflowSession | null }) {
  const { session } = props;
  const state = useSyncExternalStore(session?.subscribe ?? NONE, session?.get ?? (() => null));
  if (!session || !state) return <p className="muted small">快速画布保存为项目后才能编辑工作流。</p>;
  const { doc } = state;
  const run = activeRun(doc);
  return (
    <div className="workflow-panel" data-testid="workflow-panel">
      <div className="side-head">
        <span>工作流</span>
        <span className="muted small" data-testid="workflow-revision">
          版本 {state.revision}
          {state.saving ? '，正在保存…' : ''}
        </span>
      </div>
      <p className="muted small">
        {doc.nodes.length} 张工作流卡片，在画布上编辑：拖动标题栏移动，从右侧端口拖到另一张卡片的左侧端口连线，
        把项目素材拖到图片端口上。
      </p>
      <RunsSection projectId={session.projectId} doc={doc} />
      {run && (
        <div className="muted small" data-testid="workflow-run">
          运行中的工作流：{statusText(run.status)}（只读）
        </div>
      )}
      {run ? (
        // Re-drawing the whole text on every save of a run would hold up the page.
        <p className="muted small">工作流运行时不能编辑 JSON，运行结束后可在这里查看和编辑。</p>
      ) : (
        <JsonEditor
          // A save or reload shows the stored text afresh; an unsaved draft stays while neither happens.
          key={`${state.revision}-${state.conflict}`}
          text={JSON.stringify(doc, null, 2)}
          readOnly={false}
          onApply={(v) => void session.edit(typedDoc(v), v)}
        />
      )}
      {state.conflict && <p className="muted small">{CONFLICT}。你的修改仍保留在这里，重新载入前可以先复制 JSON。</p>}
    </div>
  );
}
