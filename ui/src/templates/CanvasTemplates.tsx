// Templates from the canvas: 插入模板 lays a stored template's steps out as workflow cards, and
// 封装为工作流 wraps the selected cards into a workflow container, optionally saved as a template.
import { useEffect, useState } from 'react';
import { RATIOS } from '../agent/offers';
import { Modal } from '../common/Modal';
import { workflowTemplatesList } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { StopWorkflows } from '../workflow/StopWorkflows';
import { stopMayLift } from '../workflow/runner/stopRuns';
import { templateMeta, type TemplateDoc } from './templateModel';
import { defaultFill, templateFields, type TemplateFill, type TemplatePicture } from './templateRun';
import './templates.css';
import { ErrorText } from '../common/ErrorText';
import { useAction } from '../common/useAction';

/** Runs a filled template; `progress` reports long work, a thrown error is the refusal shown. */
export type RunTemplate = (doc: TemplateDoc, fill: TemplateFill, progress: (text: string) => void) => Promise<void>;

export function InsertTemplateDialog(props: {
  onInsert: (doc: TemplateDoc) => Promise<void>;
  onRun: RunTemplate;
  onClose: () => void;
}) {
  const [docs, setDocs] = useState<TemplateDoc[] | null>(null);
  const [running, setRunning] = useState<TemplateDoc | null>(null);
  const { busy, error, setError, run } = useAction();
  useEffect(() => {
    let live = true;
    workflowTemplatesList().then(
      (list) => live && setDocs(list as TemplateDoc[]),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [setError]);
  const insert = (doc: TemplateDoc) =>
    run(async () => {
      await props.onInsert(doc);
      props.onClose();
    });
  if (running) return <RunTemplateDialog doc={running} onRun={props.onRun} onClose={props.onClose} />;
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
              <div className="tpl-row-actions">
                <button disabled={busy} onClick={() => void insert(d)}>
                  插入到画布
                </button>
                <button disabled={busy} onClick={() => setRunning(d)}>
                  运行模板
                </button>
              </div>
            </div>
          );
        })}
      </div>
      {busy && <div className="muted">正在插入…</div>}
      {error && (
        <div className="error-box" role="alert">
          <ErrorText text={error} />
        </div>
      )}
    </Modal>
  );
}

/** Decoded pictures above this are refused by the import; checked before the file is read. */
const PICTURE_MAX = 50 * 1024 * 1024;

function readPicture(file: File): Promise<TemplatePicture> {
  if (file.size > PICTURE_MAX) return Promise.reject(new Error(`图片「${file.name}」超过 50 MB`));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ dataUrl: reader.result as string, fileName: file.name });
    reader.onerror = () => reject(new Error(`无法读取图片「${file.name}」`));
    reader.readAsDataURL(file);
  });
}

/** 运行模板: the template's inputs and parameters filled in, then its cards inserted and run. */
export function RunTemplateDialog(props: { doc: TemplateDoc; onRun: RunTemplate; onClose: () => void }) {
  const [fill, setFill] = useState<TemplateFill>(() => defaultFill(props.doc));
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const fields = templateFields(props.doc);
  const busy = progress !== null;
  const setText = (id: string, v: string) => setFill((f) => ({ ...f, texts: { ...f.texts, [id]: v } }));
  const setParam = (id: string, v: string) => setFill((f) => ({ ...f, params: { ...f.params, [id]: v } }));
  const setImages = (id: string, change: (p: TemplatePicture[]) => TemplatePicture[]) =>
    setFill((f) => ({ ...f, images: { ...f.images, [id]: change(f.images[id] ?? []) } }));
  const pick = async (id: string, files: FileList | null) => {
    setError(null);
    try {
      const read = await Promise.all([...(files ?? [])].map(readPicture));
      setImages(id, (p) => [...p, ...read]);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const run = async () => {
    if (busy) return;
    setError(null);
    setProgress('正在准备…');
    try {
      await props.onRun(props.doc, fill, setProgress);
      props.onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setProgress(null);
    }
  };
  return (
    <Modal
      title={`运行模板「${templateMeta(props.doc).name}」`}
      onClose={props.onClose}
      testId="tpl-run"
      actions={
        <>
          <button onClick={props.onClose}>取消</button>
          <button className="primary" disabled={busy} onClick={() => void run()}>
            运行
          </button>
        </>
      }
    >
      {fields.length === 0 && <p className="muted">这个模板不需要填写内容。</p>}
      <datalist id="tpl-run-ratios">
        {RATIOS.map((r) => (
          <option key={r} value={r} />
        ))}
      </datalist>
      {fields.map((f) => (
        <div key={f.id} className="field tpl-run-field" data-testid="tpl-run-field">
          <span>{f.label}</span>
          {f.kind === 'text' && (
            <textarea
              aria-label={f.label}
              rows={3}
              value={fill.texts[f.id] ?? ''}
              onChange={(e) => setText(f.id, e.target.value)}
            />
          )}
          {f.kind === 'image' && (
            <div className="tpl-run-pictures">
              {(fill.images[f.id] ?? []).map((p, i) => (
                <span key={i} className="tpl-run-picture">
                  <img src={p.dataUrl} alt={p.fileName ?? f.label} />
                  <button
                    className="small"
                    aria-label={`移除第 ${i + 1} 张`}
                    onClick={() => setImages(f.id, (all) => all.filter((_, k) => k !== i))}
                  >
                    ×
                  </button>
                </span>
              ))}
              <label className="tpl-run-add">
                选择图片
                <input
                  type="file"
                  accept="image/png,image/jpeg,image/gif,image/webp,image/bmp"
                  multiple
                  aria-label={`为「${f.label}」选择图片`}
                  onChange={(e) => {
                    void pick(f.id, e.target.files);
                    e.target.value = '';
                  }}
                />
              </label>
            </div>
          )}
          {f.kind === 'ratio' && (
            <input
              aria-label={f.label}
              list="tpl-run-ratios"
              placeholder="自动"
              value={fill.params[f.id] ?? ''}
              onChange={(e) => setParam(f.id, e.target.value)}
            />
          )}
          {f.kind === 'suffix' && (
            <input
              aria-label={f.label}
              placeholder="追加在提示词之后"
              value={fill.params[f.id] ?? ''}
              onChange={(e) => setParam(f.id, e.target.value)}
            />
          )}
        </div>
      ))}
      {progress && <div className="muted">{progress}</div>}
      {error && (
        <div className="error-box" role="alert" data-testid="tpl-run-error">
          <ErrorText text={error} />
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
  const { busy, error, setError, run } = useAction();
  const ok = name.trim().length > 0 && [...name].length <= 120;
  const submit = async () => {
    if (!ok || busy) return;
    await run(async () => {
      await props.onEncapsulate(name.trim(), asTemplate && props.templatePossible);
      props.onClose();
    });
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
          <span>
            <ErrorText text={error} />
          </span>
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
