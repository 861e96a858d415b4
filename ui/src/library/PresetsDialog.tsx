// The presets: named prompt texts kept in the library, listed, edited, added and removed.
import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { reportError } from '../common/notices';
import { createPreset, deletePreset, listPresets, onPresetsChanged, updatePreset } from '../ipc/commands';
import type { Preset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { ErrorText } from '../common/ErrorText';

interface Draft {
  id: string | null;
  name: string;
  body: string;
}

export function PresetsDialog(props: { onClose: () => void }) {
  const [presets, setPresets] = useState<Preset[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);

  const load = useCallback(() => {
    listPresets().then(
      (list) => {
        setPresets(list);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, []);

  useEffect(() => {
    load();
    const off = onPresetsChanged(() => load());
    return () => {
      off.then((f) => f()).catch(() => {});
    };
  }, [load]);

  const save = async () => {
    if (!draft) return;
    try {
      if (draft.id) await updatePreset(draft.id, draft.name.trim(), draft.body);
      else await createPreset(draft.name.trim(), draft.body);
      setDraft(null);
      load();
    } catch (e) {
      reportError('保存预设失败', e);
    }
  };

  return (
    <Modal
      title="预设"
      onClose={props.onClose}
      testId="presets-dialog"
      actions={
        draft ? (
          <>
            <button onClick={() => setDraft(null)}>取消</button>
            <button className="primary" disabled={!draft.name.trim()} onClick={save}>
              保存
            </button>
          </>
        ) : (
          <>
            <button onClick={() => setDraft({ id: null, name: '', body: '' })}>新建预设</button>
            <button className="primary" onClick={props.onClose}>
              完成
            </button>
          </>
        )
      }
    >
      {error && (
        <p className="error-text">
          读取预设失败：
          <ErrorText text={error} />
        </p>
      )}
      {draft ? (
        <div className="preset-edit">
          <label className="field">
            <span>名称</span>
            <input value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} autoFocus />
          </label>
          <label className="field">
            <span>内容</span>
            <textarea rows={6} value={draft.body} onChange={(e) => setDraft({ ...draft, body: e.target.value })} />
          </label>
        </div>
      ) : (
        <div className="preset-list">
          {presets && presets.length === 0 && <p className="muted">还没有预设</p>}
          {(presets ?? []).map((p) => (
            <div key={p.id} className="preset-row" data-testid="preset-row">
              <div className="preset-text">
                <strong>{p.name}</strong>
                <span className="muted">{p.body}</span>
              </div>
              <button onClick={() => setDraft({ id: p.id, name: p.name, body: p.body })}>编辑</button>
              <button
                className="danger"
                onClick={() => deletePreset(p.id).then(load, (e) => reportError('删除预设失败', e))}
              >
                删除
              </button>
            </div>
          ))}
        </div>
      )}
    </Modal>
  );
}
