// Templates from the canvas: 插入模板 lays a stored template's steps out as workflow cards, and
// 封装为工作流 wraps the selected cards into a workflow container, optionally saved as a template.
import { useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { workflowTemplatesList } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { StopWorkflows } from '../workflow/StopWorkflows';
import { stopMayLift } from '../workflow/runner/stopRuns';
import { templateMeta, type TemplateDoc } from './templateModel';
import './templates.css';

export function InsertTemplateDialog(props: { onInsert: (doc: TemplateDoc) => Promise<void>; onClose: () => void }) {
  const [docs, setDocs] = useState<TemplateDoc[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    workflowTemplatesList().then(
      (list) => live && setDocs(list as TemplateDoc[]),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  const insert = async (doc: TemplateDoc) => {
    setBusy(true);
    setError(null);
    try {
      await props.onInsert(doc);
      props.onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title="插入模板"
      onClose={props.onClose}
      testId="tpl-insert"
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="tpl-list">
        {docs && docs.length === 0 && <div className="muted">模板库里还没有模板。</div>}
        {docs === null && !error && <div className="muted">正在读取模板…</div>}
        {(docs ?? []).map((d) => {
          const m = templateMeta(d);
          return (
            <div key={m.id} className="tpl-row" data-testid="tpl-insert-row">
              <span className="tpl-name">{m.name}</span>
              <span className="muted">
                {m.steps} 个步骤 · {m.inputs} 个输入 · {m.outputs} 个输出
              </span>
              <button disabled={busy} onClick={() => void insert(d)}>
                插入到画布
              </button>
            </div>
          );
        })}
      </div>
      {busy && <div className="muted">正在插入…</div>}
      {error && (
        <div className="error-box" role="alert">
          {error}
        </div>
      )}
    </Modal>
  );
}

export function EncapsulateDialog(props: {
  count: number;
  /** The project whose active runs refuse the encapsulation, to offer stopping them. */
  projectId?: string;
  /** After its runs were stopped: the workflow document changed and is read again. */
  onRunsStopped?: () => void;
  /** False when the selection holds too few workflow steps for a template. */
  templatePossible: boolean;
  onEncapsulate: (name: string, asTemplate: boolean) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState('工作流');
  const [asTemplate, setAsTemplate] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ok = name.trim().length > 0 && [...name].length <= 120;
  const submit = async () => {
    if (!ok || busy) return;
    setBusy(true);
    setError(null);
    try {
      await props.onEncapsulate(name.trim(), asTemplate && props.templatePossible);
      props.onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title="封装为工作流"
      onClose={props.onClose}
      testId="encapsulate-dialog"
      actions={
        <>
          <button onClick={props.onClose}>取消</button>
          <button className="primary" disabled={!ok || busy} onClick={() => void submit()}>
            封装
          </button>
        </>
      }
    >
      <p className="muted">已选 {props.count} 张卡片，将用一个工作流容器框起来。</p>
      <label className="field">
        <span>名称</span>
        <input
          aria-label="工作流名称"
          value={name}
          autoFocus
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && void submit()}
        />
      </label>
      <label className="tpl-check">
        <input
          type="checkbox"
          checked={asTemplate && props.templatePossible}
          disabled={!props.templatePossible}
          onChange={(e) => setAsTemplate(e.target.checked)}
        />
        同时保存为模板
        {!props.templatePossible && <span className="muted small">（需选中 2–24 个工作流步骤）</span>}
      </label>
      {busy && <div className="muted">正在封装…</div>}
      {error && (
        <div className="error-box" role="alert" data-testid="encapsulate-error">
          <span>{error}</span>
          {props.projectId && stopMayLift(error) && (
            <StopWorkflows
              projectId={props.projectId}
              onStopped={() => {
                setError(null);
                props.onRunsStopped?.();
              }}
            />
          )}
        </div>
      )}
    </Modal>
  );
}
