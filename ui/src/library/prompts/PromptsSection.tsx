// The prompts of one picture in the detail panel: the links in the back end's order, with
// new, edit, role change, unlink and delete. Nothing is rearranged here: after each change the
// list is read again, since the commands send no event.
import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../../common/Modal';
import { reportError } from '../../common/notices';
import {
  createPrompt,
  deletePrompt,
  linkPrompt,
  listPromptsByAsset,
  unlinkPrompt,
  updatePrompt,
} from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { LinkedPrompt } from '../../ipc/types';
import { ROLES, roleLabel, updateArgs } from './promptOps';
import './prompts.css';
import { ErrorText } from '../../common/ErrorText';

interface Draft {
  /** The prompt being edited, or null for a new one. */
  id: string | null;
  title: string;
  body: string;
  role: string;
  error: string | null;
  saving: boolean;
}

export function PromptsSection(props: { assetId: string; version: number }) {
  const { assetId } = props;
  const [list, setList] = useState<{ assetId: string; prompts: LinkedPrompt[]; error: string | null } | null>(null);
  const [reads, setReads] = useState(0);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [asking, setAsking] = useState<LinkedPrompt | null>(null);
  const reload = useCallback(() => setReads((n) => n + 1), []);

  useEffect(() => {
    let live = true;
    listPromptsByAsset(assetId).then(
      (prompts) => live && setList({ assetId, prompts, error: null }),
      (e) => live && setList({ assetId, prompts: [], error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [assetId, props.version, reads]);

  // Another picture starts without an open editor.
  const [shownId, setShownId] = useState(assetId);
  if (shownId !== assetId) {
    setShownId(assetId);
    setDraft(null);
    setAsking(null);
  }

  const shown = list?.assetId === assetId ? list : null;

  const save = async (d: Draft) => {
    setDraft({ ...d, saving: true, error: null });
    try {
      if (d.id === null) {
        const id = await createPrompt({ title: d.title.trim() === '' ? null : d.title, body: d.body, kind: 'manual' });
        // The prompt exists now: a refused link leaves it, so the editor turns into its edit.
        try {
          await linkPrompt({ assetId, promptId: id, role: d.role });
        } catch (e) {
          setDraft({ ...d, id, saving: false, error: `提示词已保存，但关联失败：${errorText(e)}` });
          reload();
          return;
        }
      } else {
        await updatePrompt(updateArgs(d.id, d.title, d.body));
      }
      setDraft(null);
    } catch (e) {
      // A refused save keeps what was typed.
      setDraft({ ...d, saving: false, error: errorText(e) });
    }
    reload();
  };

  const act = (what: string, run: Promise<unknown>) => run.then(reload, (e) => reportError(what, e));

  return (
    <section className="detail-section" data-testid="detail-prompts">
      <div className="section-head">
        <h4>提示词</h4>
        {!draft && (
          <button
            data-testid="prompt-new"
            onClick={() => setDraft({ id: null, title: '', body: '', role: 'main', error: null, saving: false })}
          >
            新建
          </button>
        )}
      </div>
      {shown?.error && (
        <p className="error-text">
          读取提示词失败：
          <ErrorText text={shown.error} />
        </p>
      )}
      {draft && <PromptEditor draft={draft} onChange={setDraft} onSave={save} onCancel={() => setDraft(null)} />}
      {shown && !shown.error && shown.prompts.length === 0 && <span className="muted">暂无提示词</span>}
      {(shown?.prompts ?? []).map((p) => (
        <div key={p.id} className="prompt" data-testid="prompt-item">
          <div className="prompt-head">
            <span className="prompt-title">{p.title || '（无标题）'}</span>
            <span className="prompt-role" data-testid="prompt-role">
              {roleLabel(p.role)}
            </span>
          </div>
          <div className="prompt-body">{p.body}</div>
          <div className="prompt-meta muted">
            {p.kind ?? '—'}
            {p.source_model ? ` · ${p.source_model}` : ''}
          </div>
          <div className="prompt-actions">
            <button
              onClick={() =>
                setDraft({ id: p.id, title: p.title ?? '', body: p.body, role: p.role, error: null, saving: false })
              }
            >
              编辑
            </button>
            <select
              value=""
              aria-label="改角色"
              data-testid="prompt-role-change"
              onChange={(e) =>
                e.target.value && act('修改角色失败', linkPrompt({ assetId, promptId: p.id, role: e.target.value }))
              }
            >
              <option value="">改角色…</option>
              {ROLES.map((r) => (
                <option key={r.value} value={r.value}>
                  {r.label}
                </option>
              ))}
            </select>
            <button onClick={() => act('解除关联失败', unlinkPrompt({ assetId, promptId: p.id }))}>解除</button>
            <button className="danger" onClick={() => setAsking(p)}>
              删除
            </button>
          </div>
        </div>
      ))}
      {asking && (
        <Modal
          title="删除提示词"
          testId="prompt-delete-dialog"
          onClose={() => setAsking(null)}
          actions={
            <>
              <button onClick={() => setAsking(null)}>取消</button>
              <button
                className="danger"
                onClick={() => {
                  const p = asking;
                  setAsking(null);
                  void act('删除提示词失败', deletePrompt({ id: p.id }));
                }}
              >
                删除
              </button>
            </>
          }
        >
          <p>
            删除提示词「{asking.title || asking.body.slice(0, 40)}
            」？它会从所有关联的图片上移除。只想从这张图片移除请用“解除”。
          </p>
        </Modal>
      )}
    </section>
  );
}

/** The title, body and (for a new prompt) role of one prompt. */
export function PromptEditor(props: {
  draft: Draft;
  onChange: (d: Draft) => void;
  onSave: (d: Draft) => void;
  onCancel: () => void;
}) {
  const { draft } = props;
  const isNew = draft.id === null;
  return (
    <div className="prompt-editor" data-testid="prompt-editor">
      <label className="field">
        <span>标题</span>
        <input
          value={draft.title}
          aria-label="提示词标题"
          onChange={(e) => props.onChange({ ...draft, title: e.target.value })}
        />
      </label>
      <label className="field">
        <span>内容</span>
        <textarea
          value={draft.body}
          rows={4}
          aria-label="提示词内容"
          onChange={(e) => props.onChange({ ...draft, body: e.target.value })}
        />
      </label>
      {isNew && (
        <label className="field">
          <span>角色</span>
          <select
            value={draft.role}
            aria-label="提示词角色"
            onChange={(e) => props.onChange({ ...draft, role: e.target.value })}
          >
            {ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </label>
      )}
      {draft.error && (
        <p className="error-text" data-testid="prompt-error">
          保存失败：
          <ErrorText text={draft.error} />
        </p>
      )}
      <div className="inline-form">
        <button onClick={props.onCancel} disabled={draft.saving}>
          取消
        </button>
        <button
          className="primary"
          disabled={draft.saving || draft.body.trim() === ''}
          onClick={() => props.onSave(draft)}
        >
          保存
        </button>
      </div>
    </div>
  );
}

export type { Draft as PromptDraft };
