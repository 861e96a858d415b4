// 模板库: the stored workflow templates, edited and deleted from the revision held, exported to
// a .json file and imported from one.
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../common/Modal';
import { notify } from '../common/notices';
import {
  saveDialog,
  workflowTemplateDelete,
  workflowTemplateExport,
  workflowTemplateSave,
  workflowTemplatesList,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import {
  importAs,
  readTemplateFile,
  saveArgs,
  templateMeta,
  templatePictures,
  withEdits,
  type TemplateDoc,
} from './templateModel';
import './templates.css';
import { ErrorText } from '../common/ErrorText';

const CONFLICT = '模板已被修改，请重新打开模板库';

export function TemplateLibrary(props: { onClose: () => void }) {
  const [docs, setDocs] = useState<TemplateDoc[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [conflict, setConflict] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [importing, setImporting] = useState<TemplateDoc | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const load = async (keepEdit: boolean) => {
    try {
      const list = (await workflowTemplatesList()) as TemplateDoc[];
      setDocs(list);
      if (!keepEdit) setPicked(null);
      setConflict(false);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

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

  const current = docs?.find((d) => templateMeta(d).id === picked) ?? null;
  const stored = new Map((docs ?? []).map((d) => [templateMeta(d).id, templateMeta(d).revision]));

  const pick = (d: TemplateDoc) => {
    const m = templateMeta(d);
    setPicked(m.id);
    setName(m.name);
    setDescription(m.description);
    setError(null);
    setConflict(false);
  };

  const run = async (label: string, fn: () => Promise<void>) => {
    setBusy(label);
    setError(null);
    try {
      await fn();
    } catch (e) {
      const text = errorText(e);
      setError(text);
      if (text === CONFLICT) setConflict(true);
    } finally {
      setBusy(null);
    }
  };

  const save = () =>
    run('正在保存…', async () => {
      if (!current) return;
      const savedDoc = (await workflowTemplateSave(saveArgs(withEdits(current, name, description)))) as TemplateDoc;
      setDocs((list) => [savedDoc, ...(list ?? []).filter((d) => templateMeta(d).id !== templateMeta(savedDoc).id)]);
      notify('模板已保存');
    });

  const remove = () =>
    run('正在删除…', async () => {
      if (!current) return;
      const m = templateMeta(current);
      await workflowTemplateDelete({ id: m.id, expectedRevision: m.revision });
      setDocs((list) => (list ?? []).filter((d) => templateMeta(d).id !== m.id));
      setPicked(null);
      notify('模板已删除');
    });

  const exportFile = async () => {
    if (!current) return;
    const m = templateMeta(current);
    const path = await saveDialog({
      title: '导出流程模板',
      defaultPath: `${m.name}.json`,
      filters: [{ name: '流程模板', extensions: ['json'] }],
    }).catch((e: unknown) => {
      setError(errorText(e));
      return null;
    });
    if (!path) return;
    await run('正在导出…', async () => {
      await workflowTemplateExport({ id: m.id, path });
      notify('已导出流程模板');
    });
  };

  const store = (doc: TemplateDoc) =>
    run('正在导入…', async () => {
      const savedDoc = (await workflowTemplateSave(saveArgs(doc))) as TemplateDoc;
      setImporting(null);
      setDocs((list) => [savedDoc, ...(list ?? []).filter((d) => templateMeta(d).id !== templateMeta(savedDoc).id)]);
      pick(savedDoc);
      notify(`已导入模板「${templateMeta(savedDoc).name}」`);
    });

  const importFile = async (file: File | undefined) => {
    if (!file) return;
    setBusy('正在读取…');
    let doc: TemplateDoc;
    try {
      doc = await readTemplateFile(file);
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      setBusy(null);
    }
    // An id already stored asks whether to replace it or keep both.
    if (stored.has(templateMeta(doc).id)) setImporting(doc);
    else await store(importAs(doc, stored, 'replace'));
  };

  const edited =
    current !== null && (name !== templateMeta(current).name || description !== templateMeta(current).description);

  return (
    <Modal
      title="模板库"
      onClose={props.onClose}
      testId="template-library"
      actions={
        <>
          <button data-testid="tpl-import" disabled={busy !== null} onClick={() => fileInput.current?.click()}>
            导入 .json
          </button>
          <input
            ref={fileInput}
            type="file"
            accept=".json,application/json"
            hidden
            data-testid="tpl-import-file"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              void importFile(f);
            }}
          />
          <button onClick={props.onClose}>关闭</button>
        </>
      }
    >
      <div className="tpl-body">
        <div className="tpl-list" data-testid="tpl-list">
          {docs && docs.length === 0 && (
            <div className="muted">还没有模板。可在画布上把一组卡片封装为工作流，或导入 .json 流程。</div>
          )}
          {(docs ?? []).map((d) => {
            const m = templateMeta(d);
            return (
              <button
                key={m.id}
                className={`tpl-row${m.id === picked ? ' active' : ''}`}
                data-testid="tpl-row"
                onClick={() => pick(d)}
              >
                <span className="tpl-name">{m.name}</span>
                <span className="muted">
                  {m.steps} 个步骤 · {m.inputs} 个输入 · {m.outputs} 个输出 · 第 {m.revision} 版
                </span>
                <span className="tpl-pictures">
                  {templatePictures(d).map((src, i) => (
                    <img key={i} src={src} alt="" onError={(e) => (e.currentTarget.hidden = true)} />
                  ))}
                </span>
              </button>
            );
          })}
        </div>
        {current && (
          <div className="tpl-edit" data-testid="tpl-edit">
            <label className="field">
              <span>名称</span>
              <input aria-label="模板名称" value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />
            </label>
            <label className="field">
              <span>说明</span>
              <textarea
                aria-label="模板说明"
                value={description}
                maxLength={2000}
                rows={3}
                onChange={(e) => setDescription(e.target.value)}
              />
            </label>
            <div className="tpl-actions">
              <button
                className="primary"
                data-testid="tpl-save"
                disabled={busy !== null || !edited || !name.trim()}
                onClick={() => void save()}
              >
                保存
              </button>
              <button data-testid="tpl-export" disabled={busy !== null} onClick={() => void exportFile()}>
                导出
              </button>
              <button
                className="danger"
                data-testid="tpl-delete"
                disabled={busy !== null}
                onClick={() => void remove()}
              >
                删除
              </button>
            </div>
          </div>
        )}
      </div>
      {busy && (
        <div className="muted" data-testid="tpl-busy">
          {busy}
        </div>
      )}
      {error && (
        <div className="error-box" role="alert" data-testid="tpl-error">
          <ErrorText text={error} />
          {conflict && (
            <button data-testid="tpl-reload" onClick={() => void load(true)}>
              重新载入
            </button>
          )}
        </div>
      )}
      {importing && (
        <Modal
          title="模板已存在"
          onClose={() => setImporting(null)}
          testId="tpl-import-ask"
          actions={
            <>
              <button onClick={() => setImporting(null)}>取消</button>
              <button onClick={() => void store(importAs(importing, stored, 'copy'))}>另存为副本</button>
              <button className="primary" onClick={() => void store(importAs(importing, stored, 'replace'))}>
                替换
              </button>
            </>
          }
        >
          <p>模板库里已有「{templateMeta(importing).id}」。替换它，还是另存为副本？</p>
        </Modal>
      )}
    </Modal>
  );
}
