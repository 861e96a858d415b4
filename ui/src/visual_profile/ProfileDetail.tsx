// The profile open in detail: its head with the actions its status allows, its rules, and what
// the extraction found beside them (themes, conflicts, directions, the evidence pictures).
import type { Asset, VisualProfileDetailReply } from '../ipc/types';
import { EXTRACTOR_LABEL, STATUS_LABEL } from './profileModel';
import { RulesEditor } from './RulesEditor';
import { Thumbs } from './Thumbs';
import type { VisualProfiles } from './useVisualProfiles';

export function ProfileDetail(props: { profiles: VisualProfiles; onValidate: () => void }) {
  const { detail, rules, dirty, isDraft, working, assets } = props.profiles;
  const p = props.profiles;
  return (
    <section className="vp-detail" data-testid="vp-detail">
      {!detail ? (
        <div className="empty">
          <h3>选择一个视觉设定</h3>
          <p>从左侧列表打开，或从本文件夹的图片提炼一个新草稿。</p>
        </div>
      ) : (
        <>
          <div className="vp-detail-head">
            <div>
              <h3 data-testid="vp-name">
                {detail.name} · 第 {detail.version} 版
              </h3>
              <div className="muted">
                <span data-testid="vp-status">{STATUS_LABEL[detail.status] ?? detail.status}</span> ·{' '}
                {EXTRACTOR_LABEL[detail.extractor] ?? detail.extractor} · {detail.sourceCount} 张来源图片 ·{' '}
                {rules.length} 条规则{dirty && ' · 有未保存的修改'}
              </div>
            </div>
            <div className="toolbar-spacer" />
            {isDraft && (
              <button data-testid="vp-save" disabled={working || !dirty} onClick={() => void p.save()}>
                保存草稿
              </button>
            )}
            {isDraft && (
              <button className="primary" data-testid="vp-confirm" disabled={working} onClick={() => void p.confirm()}>
                确认
              </button>
            )}
            <button data-testid="vp-validate" disabled={working} onClick={props.onValidate}>
              验证
            </button>
            {detail.status === 'confirmed' && (
              <button data-testid="vp-export" disabled={working} onClick={() => void p.exportShare()}>
                导出分享
              </button>
            )}
            <button data-testid="vp-archive" disabled={working} onClick={p.askArchive}>
              归档
            </button>
          </div>
          {detail.summary && (
            <p className="vp-summary" data-testid="vp-summary">
              {detail.summary}
            </p>
          )}
          {detail.sourceRequirements && <p className="muted">书面要求：{detail.sourceRequirements}</p>}

          <RulesEditor
            rules={rules}
            editable={isDraft}
            assets={assets}
            onEdit={p.editRule}
            onRemove={p.removeRule}
            onAdd={p.addRule}
          />
          <ProfileFindings detail={detail} assets={assets} />
        </>
      )}
    </section>
  );
}

function ProfileFindings({ detail, assets }: { detail: VisualProfileDetailReply; assets: Map<string, Asset> }) {
  return (
    <>
      {detail.contentThemes.length > 0 && (
        <div className="vp-section" data-testid="vp-themes">
          <h4>内容主题</h4>
          {detail.contentThemes.map((t, i) => (
            <div key={i} className="vp-item">
              <span>{t.value}</span>
              <span className="muted">覆盖 {Math.round(t.coverage * 100)}%</span>
              <Thumbs ids={t.supportingAssetIds} assets={assets} max={4} />
            </div>
          ))}
        </div>
      )}
      {detail.conflicts.length > 0 && (
        <div className="vp-section" data-testid="vp-conflicts">
          <h4>冲突</h4>
          {detail.conflicts.map((c, i) => (
            <div key={i} className="vp-item vp-conflict">
              <div>{c.description}</div>
              <div>
                <span>{c.sideA.value}</span>
                <Thumbs ids={c.sideA.assetIds} assets={assets} max={4} />
              </div>
              <div>
                <span>{c.sideB.value}</span>
                <Thumbs ids={c.sideB.assetIds} assets={assets} max={4} />
              </div>
            </div>
          ))}
        </div>
      )}
      {detail.candidateDirections.length > 0 && (
        <div className="vp-section" data-testid="vp-directions">
          <h4>候选方向</h4>
          {detail.candidateDirections.map((d, i) => (
            <div key={i} className="vp-item">
              <strong>{d.label}</strong>
              <span>{d.summary}</span>
              <Thumbs ids={d.supportingAssetIds} assets={assets} max={4} />
            </div>
          ))}
        </div>
      )}
      {detail.sourceAssetIds.length > 0 && (
        <div className="vp-section" data-testid="vp-evidence">
          <h4>证据图片（{detail.sourceAssetIds.length}）</h4>
          <Thumbs ids={detail.sourceAssetIds} assets={assets} max={60} />
        </div>
      )}
    </>
  );
}
