// Prompts for the selected pictures: a new prompt linked to each of them, or the prompt of one
// of them linked to the others. A picture whose link is refused is named; the other links stay.
import { useEffect, useState } from 'react';
import { Modal } from '../../common/Modal';
import { createPrompt, linkPrompt, listPromptsByAsset } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { Asset, LinkedPrompt } from '../../ipc/types';
import { linkToEach, ROLES, roleLabel, type LinkFailure } from './promptOps';
import './prompts.css';
import { ErrorText } from '../../common/ErrorText';

interface Outcome {
  linked: number;
  failures: LinkFailure[];
}

interface Owned {
  asset: Asset;
  prompt: LinkedPrompt;
}

export function SelectionPrompts(props: { assets: Asset[]; onClose: () => void }) {
  const { assets } = props;
  const [title, setTitle] = useState('');
  const [body, setBody] = useState('');
  const [role, setRole] = useState('main');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [owned, setOwned] = useState<{ items: Owned[]; error: string | null } | null>(null);
  const [reads, setReads] = useState(0);

  // The prompts the selected pictures have already, to be reused on the others.
  useEffect(() => {
    let live = true;
    Promise.all(
      assets.map(async (asset) => (await listPromptsByAsset(asset.id)).map((prompt) => ({ asset, prompt }))),
    ).then(
      (lists) => {
        const seen = new Set<string>();
        const items = lists.flat().filter((o) => !seen.has(o.prompt.id) && seen.add(o.prompt.id));
        if (live) setOwned({ items, error: null });
      },
      (e) => live && setOwned({ items: [], error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [assets, reads]);

  const finish = (targets: Asset[], failures: LinkFailure[]) => {
    setOutcome({ linked: targets.length - failures.length, failures });
    setBusy(false);
    setReads((n) => n + 1);
  };

  const createForAll = async () => {
    setBusy(true);
    setError(null);
    setOutcome(null);
    let id: string;
    try {
      id = await createPrompt({ title: title.trim() === '' ? null : title, body, kind: 'manual' });
    } catch (e) {
      // Nothing was stored: what was typed stays for another try.
      setError(errorText(e));
      setBusy(false);
      return;
    }
    const failures = await linkToEach(assets, id, role, linkPrompt);
    setTitle('');
    setBody('');
    finish(assets, failures);
  };

  const reuse = async (o: Owned) => {
    setBusy(true);
    setError(null);
    setOutcome(null);
    const others = assets.filter((a) => a.id !== o.asset.id);
    finish(others, await linkToEach(others, o.prompt.id, o.prompt.role, linkPrompt));
  };

  return (
    <Modal
      title={`为所选的 ${assets.length} 张图片添加提示词`}
      testId="selection-prompts"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="selection-prompts">
        <h4>新建并关联到每张图片</h4>
        <label className="field">
          <span>标题</span>
          <input value={title} aria-label="提示词标题" onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="field">
          <span>内容</span>
          <textarea value={body} rows={4} aria-label="提示词内容" onChange={(e) => setBody(e.target.value)} />
        </label>
        <label className="field">
          <span>角色</span>
          <select value={role} aria-label="提示词角色" onChange={(e) => setRole(e.target.value)}>
            {ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </label>
        <button className="primary" disabled={busy || body.trim() === ''} onClick={() => void createForAll()}>
          新建并关联
        </button>
        {error && (
          <p className="error-text">
            保存失败：
            <ErrorText text={error} />
          </p>
        )}
        {outcome && (
          <div data-testid="link-outcome">
            <p>已关联 {outcome.linked} 张图片</p>
            {outcome.failures.length > 0 && (
              <>
                <p className="error-text">以下图片关联失败：</p>
                <ul className="link-failures">
                  {outcome.failures.map((f, i) => (
                    <li key={i}>
                      {f.name}：<ErrorText text={f.error} />
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>
        )}

        <h4>沿用所选图片已有的提示词</h4>
        {owned?.error && (
          <p className="error-text">
            读取提示词失败：
            <ErrorText text={owned.error} />
          </p>
        )}
        {owned && !owned.error && owned.items.length === 0 && <span className="muted">所选图片还没有提示词</span>}
        <div className="reuse-list">
          {(owned?.items ?? []).map((o) => (
            <div key={o.prompt.id} className="reuse-item" data-testid="reuse-item">
              <div className="prompt-body">
                <div className="muted">
                  {o.asset.name} · {roleLabel(o.prompt.role)}
                  {o.prompt.title ? ` · ${o.prompt.title}` : ''}
                </div>
                {o.prompt.body}
              </div>
              <button disabled={busy || assets.length < 2} onClick={() => void reuse(o)}>
                用于其他图片
              </button>
            </div>
          ))}
        </div>
      </div>
    </Modal>
  );
}
