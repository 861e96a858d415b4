import { useState } from 'react';
import { ErrorLine, ErrorText } from '../../common/ErrorText';
import { uuid } from '../../common/ids';
import { useAction } from '../../common/useAction';
import { videoReplication } from '../../ipc/commands';
import { caseId, editablePreferences, type Preferences } from './model';

/** The persona, rules and products every new case starts from. A refused save keeps the edit. */
export function PreferencesEditor(props: {
  stored: unknown;
  loadError: string | null;
  projectId: string;
  onSaved: (p: Preferences) => void;
}) {
  const { projectId } = props;
  const [draft, setDraft] = useState<Preferences>(() => editablePreferences(props.stored));
  const { busy: saving, error, run } = useAction();
  const [saved, setSaved] = useState(false);

  const edit = (change: Partial<Preferences>) => {
    setDraft((d) => ({ ...d, ...change }));
    setSaved(false);
  };
  const editProduct = (i: number, change: Partial<Preferences['products'][number]>) =>
    edit({ products: draft.products.map((x, j) => (j === i ? { ...x, ...change } : x)) });

  const store = () =>
    run(async () => {
      const reply = await videoReplication({ projectId, action: 'save-preferences', data: draft });
      props.onSaved(reply);
      setSaved(true);
    });

  return (
    <div className="rep-step rep-prefs" data-testid="rep-prefs">
      <h3>偏好设置</h3>
      <p className="muted small">新建的复刻任务从这里的人设和改写规则开始；生成视频时从产品资料中选择产品。</p>
      {props.loadError && (
        <p className="error-text">
          读取偏好设置失败：
          <ErrorText text={props.loadError} />
        </p>
      )}
      <label className="field">
        <span>默认人设</span>
        <textarea rows={3} value={draft.persona} onChange={(e) => edit({ persona: e.target.value })} />
      </label>
      <label className="field">
        <span>默认改写规则</span>
        <textarea rows={4} value={draft.rules} onChange={(e) => edit({ rules: e.target.value })} />
      </label>
      <h4>产品资料</h4>
      {draft.products.length === 0 && <p className="muted">还没有产品</p>}
      <ul className="rep-products">
        {draft.products.map((x, i) => (
          <li key={x.id || i} data-testid="rep-product">
            <input
              aria-label="产品名称"
              placeholder="产品名称"
              value={x.name}
              onChange={(e) => editProduct(i, { name: e.target.value })}
            />
            <textarea
              aria-label="产品介绍"
              placeholder="产品介绍、卖点"
              rows={2}
              value={x.description}
              onChange={(e) => editProduct(i, { description: e.target.value })}
            />
            <button onClick={() => edit({ products: draft.products.filter((_, j) => j !== i) })}>删除</button>
          </li>
        ))}
      </ul>
      <div className="rep-row">
        <button
          disabled={draft.products.length >= 200}
          onClick={() => edit({ products: [...draft.products, { id: caseId(uuid()), name: '', description: '' }] })}
        >
          添加产品
        </button>
        <button className="primary" disabled={saving} onClick={() => void store()}>
          保存偏好
        </button>
      </div>
      {saved && <p className="muted">已保存</p>}
      <ErrorLine error={error} testId="rep-prefs-error" />
    </div>
  );
}
