// The rules of a profile by category and strength; a draft's rules are edited in place, and new
// ones added under a chosen category and strength.
import { useState } from 'react';
import type { Asset } from '../ipc/types';
import {
  CATEGORIES,
  POLARITIES,
  categoryLabel,
  charCount,
  groupRules,
  polarityLabel,
  type EditableRule,
} from './profileModel';
import { Thumbs } from './Thumbs';

export function RulesEditor(props: {
  rules: EditableRule[];
  editable: boolean;
  assets: Map<string, Asset>;
  onEdit: (key: number, change: Partial<EditableRule>) => void;
  onRemove: (key: number) => void;
  onAdd: (category: string, polarity: string) => void;
}) {
  const [category, setCategory] = useState<string>(CATEGORIES[0]);
  const [polarity, setPolarity] = useState<string>('prefer');
  const groups = groupRules(props.rules);
  return (
    <div className="vp-section" data-testid="vp-rules">
      <h4>规则</h4>
      {groups.length === 0 && <div className="muted">没有规则</div>}
      {groups.map((g) => (
        <div key={`${g.category}-${g.polarity}`} className="vp-group" data-testid="vp-rule-group">
          <div className="vp-group-head">
            <span className="vp-cat">{categoryLabel(g.category)}</span>
            <span className={`vp-pol vp-pol-${g.polarity}`}>{polarityLabel(g.polarity)}</span>
          </div>
          {g.rules.map((r) => (
            <div key={r.key} className="vp-rule" data-testid="vp-rule">
              {props.editable ? (
                <>
                  <input
                    className="vp-rule-text"
                    aria-label="规则内容"
                    value={r.value}
                    onChange={(e) => props.onEdit(r.key, { value: e.target.value })}
                  />
                  <select
                    aria-label="类别"
                    value={r.category}
                    onChange={(e) => props.onEdit(r.key, { category: e.target.value })}
                  >
                    {CATEGORIES.map((c) => (
                      <option key={c} value={c}>
                        {categoryLabel(c)}
                      </option>
                    ))}
                  </select>
                  <select
                    aria-label="强度"
                    value={r.polarity}
                    onChange={(e) => props.onEdit(r.key, { polarity: e.target.value })}
                  >
                    {POLARITIES.map((p) => (
                      <option key={p} value={p}>
                        {polarityLabel(p)}
                      </option>
                    ))}
                  </select>
                  <span className="muted vp-count">{charCount(r.value.trim())}/200</span>
                  <button className="icon-button" aria-label="删除规则" onClick={() => props.onRemove(r.key)}>
                    ×
                  </button>
                </>
              ) : (
                <span className="vp-rule-value">{r.value}</span>
              )}
              <Thumbs ids={r.supportingAssetIds} assets={props.assets} max={5} testId="vp-rule-pictures" />
              {r.opposingAssetIds.length > 0 && (
                <span className="vp-opposing" title="与规则相反的图片">
                  反例 <Thumbs ids={r.opposingAssetIds} assets={props.assets} max={3} />
                </span>
              )}
            </div>
          ))}
        </div>
      ))}
      {props.editable && (
        <div className="vp-add">
          <select aria-label="新规则类别" value={category} onChange={(e) => setCategory(e.target.value)}>
            {CATEGORIES.map((c) => (
              <option key={c} value={c}>
                {categoryLabel(c)}
              </option>
            ))}
          </select>
          <select aria-label="新规则强度" value={polarity} onChange={(e) => setPolarity(e.target.value)}>
            {POLARITIES.map((p) => (
              <option key={p} value={p}>
                {polarityLabel(p)}
              </option>
            ))}
          </select>
          <button data-testid="vp-add-rule" onClick={() => props.onAdd(category, polarity)}>
            添加规则
          </button>
        </div>
      )}
    </div>
  );
}
