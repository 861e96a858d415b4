// 恢复: records carried with the pictures of a folder are read back into the library. The user
// sees what each record would do, then applies exactly that preview (its token); a token whose
// files or records changed meanwhile is refused by the back end, and the preview is made again.
import { useEffect, useState } from 'react';
import { ErrorText } from '../common/ErrorText';
import { Modal } from '../common/Modal';
import { useAction } from '../common/useAction';
import { fileWorkspaceRestore, fileWorkspaceRestorePreview, openDialog } from '../ipc/commands';
import type { RestoreCounts, RestorePlan } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { arrive, current, restorableCount, STALE_TOKEN, tokenFor, type Held } from './previewToken';

type Key = { root: string; recursive: boolean };

const ACTIONS: Record<string, string> = { import: '恢复', relink: '修复引用', existing: '已登记', blocked: '跳过' };

/** The last part of a folder path, for naming it in a sentence. */
const folderName = (path: string) =>
  path
    .replace(/[\\/]+$/, '')
    .split(/[\\/]/)
    .pop() || path;

export function RestoreDialog(props: {
  initialRoot?: string | null;
  onClose: () => void;
  /** Shows a folder in the 资料目录, where restored pictures are found. */
  onOpenFolder?: (path: string) => void;
}) {
  const [choices, setChoices] = useState<Key>({ root: props.initialRoot ?? '', recursive: false });
  const [held, setHeld] = useState<Held<Key, RestorePlan> | null>(null);
  const { busy, error, setError, run } = useAction();
  const [done, setDone] = useState<RestoreCounts | null>(null);

  // Bumped to make the preview again for the same choices (after a refused token).
  const [round, setRound] = useState(0);
  const [previewError, setPreviewError] = useState<{ key: Key; text: string } | null>(null);

  useEffect(() => {
    if (!choices.root) return;
    let live = true;
    const key = choices;
    fileWorkspaceRestorePreview(key).then(
      (plan) => live && setHeld((before) => arrive(key, before, { key, plan })),
      (e: unknown) => live && setPreviewError({ key, text: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [choices, round]);

  const shown = current(choices, held);
  const failedPreview = previewError && previewError.key === choices ? previewError.text : null;
  const loading = !!choices.root && !shown && !failedPreview;
  const count = shown ? restorableCount(shown.plan.items) : 0;

  const apply = async () => {
    const token = tokenFor(choices, held);
    if (!token) return;
    await run(async () => setDone(await fileWorkspaceRestore({ ...choices, token })), {
      onError: (text) => {
        if (!text.includes(STALE_TOKEN)) return;
        setHeld(null);
        setRound((r) => r + 1);
      },
    });
  };

  const pick = async () => {
    try {
      const dir = await openDialog({ title: '选择要恢复的文件夹', directory: true, multiple: false });
      if (typeof dir === 'string' && dir) {
        setDone(null);
        setError(null);
        setChoices((c) => ({ ...c, root: dir }));
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Modal
      title="从随图资料恢复"
      testId="restore-dialog"
      onClose={props.onClose}
      actions={
        done ? (
          <>
            {done.imported > 0 && props.onOpenFolder && (
              <button
                onClick={() => {
                  props.onOpenFolder?.(choices.root);
                  props.onClose();
                }}
                data-testid="restore-open"
              >
                打开所在文件夹
              </button>
            )}
            <button className="primary" onClick={props.onClose}>
              完成
            </button>
          </>
        ) : (
          <>
            <button onClick={props.onClose}>取消</button>
            <button
              className="primary"
              disabled={busy || count === 0}
              onClick={() => void apply()}
              data-testid="restore-apply"
            >
              恢复 {count} 项
            </button>
          </>
        )
      }
    >
      <div className="inline-form">
        <span className="files-path" data-testid="restore-root">
          {choices.root || '未选择文件夹'}
        </span>
        <button onClick={() => void pick()}>选择文件夹…</button>
      </div>
      <label className="setting-row">
        <span>包含子文件夹</span>
        <input
          type="checkbox"
          checked={choices.recursive}
          data-testid="restore-recursive"
          onChange={(e) => {
            setDone(null);
            setError(null);
            setChoices((c) => ({ ...c, recursive: e.target.checked }));
          }}
        />
      </label>
      {(error ?? failedPreview) && (
        <div className="error-box" data-testid="restore-error">
          <ErrorText text={error ?? failedPreview ?? ''} />
        </div>
      )}
      {done ? (
        <>
          <p data-testid="restore-done">
            已恢复 {done.imported} 项，修复引用 {done.relinked} 项。
          </p>
          {done.imported > 0 && (
            // Restored pictures are used where they lie: nothing is copied into the library folder.
            <p className="muted" data-testid="restore-where">
              {`恢复的素材留在原文件夹「${folderName(choices.root)}」中使用，没有复制进素材库，所以「全部素材」里不会列出它们；在「本机文件」中打开这个文件夹即可看到。`}
            </p>
          )}
        </>
      ) : loading ? (
        <p className="muted">正在读取随图资料…</p>
      ) : shown ? (
        shown.plan.items.length === 0 ? (
          <p className="muted" data-testid="restore-empty">
            此文件夹中没有可恢复的随图资料。
          </p>
        ) : (
          <ul className="restore-items" data-testid="restore-items">
            {shown.plan.items.slice(0, 500).map((i) => (
              <li key={`${i.record_path}\n${i.file}`} className={`restore-item ${i.action}`}>
                <span className="restore-action">{ACTIONS[i.action] ?? i.action}</span>
                <span className="restore-file" title={i.file}>
                  {i.file}
                </span>
                <span className="muted small">{i.message}</span>
              </li>
            ))}
            {shown.plan.items.length > 500 && <li className="muted">另有 {shown.plan.items.length - 500} 项未列出</li>}
          </ul>
        )
      ) : null}
    </Modal>
  );
}
