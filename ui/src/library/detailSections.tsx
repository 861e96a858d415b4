// The sections of the asset detail panel below its preview: the actions on the file, the other
// images of its generation, its tags, collections, captions and analysis records.
import { useCallback, useState } from 'react';
import {
  addAssetToCollection,
  createPrompt,
  deleteAnalysis,
  linkPrompt,
  openPathWithSystem,
  removeAssetFromCollection,
  revealAssetFolder,
  setAssetTags,
  updateCaptionSections,
} from '../ipc/commands';
import type { AnalysisRecord, Asset, AssetTag, CaptionSection, FolderRecord } from '../ipc/types';
import { notify, reportError } from '../common/notices';
import { ErrorText } from '../common/ErrorText';
import { openProject } from '../common/pageSession';
import { sendPackToCanvas } from '../common/packHandoff';
import { AnnotateDialog } from '../annotate/AnnotateDialog';
import { LayerEditor } from '../layers/LayerEditor';
import { TrimDialog } from '../video/TrimDialog';
import { ANALYSIS_KINDS, captionSections } from './caption';
import { splitTagInput } from './query';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';
import { tagNames, withManualTags, type SettableSource } from './tags';
import { HistoryDialog } from './history/HistoryDialog';
import { captionText, saveCaptionAsPrompt } from './prompts/promptOps';
import type { LoadedDetails } from './useAssetDetails';

export function formatTime(t: number | null): string {
  if (!t) return '—';
  return new Date(t * 1000).toLocaleString('zh-CN', { hour12: false });
}

/** The actions on the file, and the dialogs some of them open. */
export function DetailActions(props: {
  asset: Asset;
  projects: { id: string; name: string }[];
  onChanged: () => void;
  onFocusAsset: (a: Asset) => void;
  onShowOnCanvas?: (a: Asset) => void;
  onOpenProject?: (projectId: string) => void;
  onDelete: (a: Asset) => void;
}) {
  const { asset } = props;
  const [showHistory, setShowHistory] = useState(false);
  const [annotating, setAnnotating] = useState(false);
  const [trimming, setTrimming] = useState(false);
  const [showLayers, setShowLayers] = useState(false);
  return (
    <div className="detail-actions">
      <button onClick={() => revealAssetFolder(asset.id).catch((e) => reportError('定位文件失败', e))}>
        在文件夹中显示
      </button>
      <button
        disabled={!asset.store_path}
        onClick={() =>
          asset.store_path && openPathWithSystem(asset.store_path).catch((e) => reportError('打开文件失败', e))
        }
      >
        用系统打开
      </button>
      {props.onShowOnCanvas && (
        <button onClick={() => props.onShowOnCanvas!(asset)} data-testid="detail-show-on-canvas">
          在画布中查看
        </button>
      )}
      {!isVideo(asset) && (
        <button data-testid="detail-annotate" onClick={() => setAnnotating(true)}>
          标注
        </button>
      )}
      {annotating && (
        <AnnotateDialog
          asset={asset}
          projects={props.projects}
          onSaved={(saved) => {
            props.onChanged();
            props.onFocusAsset(saved);
          }}
          onUseAsReference={(projectId, ref) => {
            sendPackToCanvas({
              projectId,
              prompt: '',
              references: [],
              loose: [{ path: ref.store_path ?? '', name: ref.name, width: ref.width, height: ref.height }],
            });
            props.onOpenProject?.(projectId);
          }}
          onClose={() => setAnnotating(false)}
        />
      )}
      {isVideo(asset) && asset.store_path && (
        <button data-testid="detail-trim" onClick={() => setTrimming(true)}>
          裁剪
        </button>
      )}
      {trimming && (
        <TrimDialog
          asset={asset}
          projectId={null}
          onClose={() => setTrimming(false)}
          onDone={(made) => {
            setTrimming(false);
            props.onChanged();
            if (made.id !== asset.id) props.onFocusAsset(made);
          }}
        />
      )}
      {asset.generation_session_id && (
        <button data-testid="detail-history" onClick={() => setShowHistory(true)}>
          生成记录
        </button>
      )}
      {fullSrc(asset) && !isVideo(asset) && <button onClick={() => setShowLayers(true)}>图层编辑</button>}
      {showLayers && <LayerEditor asset={asset} onClose={() => setShowLayers(false)} />}
      {showHistory && (
        <HistoryDialog
          asset={asset}
          projectId={openProject.get()}
          projects={props.projects}
          onOpenProject={props.onOpenProject}
          onClose={() => setShowHistory(false)}
        />
      )}
      <button className="danger" onClick={() => props.onDelete(asset)}>
        删除
      </button>
    </div>
  );
}

export function GroupSection(props: {
  group: { assets: Asset[]; error: string | null } | null;
  onFocusAsset: (a: Asset) => void;
}) {
  const { group } = props;
  return (
    <section className="detail-section">
      <h4>同组生成</h4>
      {group?.error && (
        <p className="error-text">
          读取同组图片失败：
          <ErrorText text={group.error} />
        </p>
      )}
      <div className="group-strip">
        {(group?.assets ?? []).map((g) => {
          const gs = thumbnailSrc(g);
          return gs ? (
            <img key={g.id} src={gs} alt={g.name} title={g.name} onClick={() => props.onFocusAsset(g)} />
          ) : null;
        })}
      </div>
    </section>
  );
}

/** The asset's tags; only "manual" and "auto" ones can be set from here. A new asset starts with
 * an empty tag box. */
export function TagsSection(props: { asset: Asset; loaded: LoadedDetails | null; onChanged: () => void }) {
  const { asset, loaded } = props;
  const tags = loaded?.tags.value ?? undefined;
  const [tagInput, setTagInput] = useState('');
  const [shownId, setShownId] = useState(asset.id);
  if (shownId !== asset.id) {
    setShownId(asset.id);
    setTagInput('');
  }
  const { onChanged } = props;
  const saveTags = useCallback(
    async (names: string[], source: SettableSource) => {
      try {
        await setAssetTags(asset.id, names, source);
        onChanged();
      } catch (e) {
        reportError('保存标签失败', e);
      }
    },
    [asset.id, onChanged],
  );
  const addTags = () => {
    const names = splitTagInput(tagInput);
    if (names.length === 0) return;
    setTagInput('');
    void saveTags(withManualTags(tags ?? [], names), 'manual');
  };
  const removable = (t: AssetTag): t is AssetTag & { source: SettableSource } =>
    t.source === 'manual' || t.source === 'auto';
  const removeTag = (t: AssetTag) => {
    if (!removable(t)) return;
    void saveTags(
      tagNames(tags ?? [], t.source).filter((n) => n !== t.name),
      t.source,
    );
  };
  return (
    <section className="detail-section" data-testid="detail-tags">
      <h4>标签</h4>
      {loaded?.tags.error && (
        <p className="error-text">
          读取标签失败：
          <ErrorText text={loaded.tags.error} />
        </p>
      )}
      <div className="chips">
        {(tags ?? []).map((t) => (
          <span key={`${t.source}:${t.name}`} className={`chip chip-${t.source}`} data-testid="tag-chip">
            #{t.name}
            {removable(t) && (
              <button aria-label={`移除标签 ${t.name}`} onClick={() => removeTag(t)}>
                ×
              </button>
            )}
          </span>
        ))}
        {tags && tags.length === 0 && <span className="muted">暂无标签</span>}
      </div>
      <div className="inline-form">
        <input
          placeholder="添加标签，逗号分隔"
          value={tagInput}
          data-testid="tag-input"
          onChange={(e) => setTagInput(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && addTags()}
        />
        <button onClick={addTags} disabled={!tagInput.trim()}>
          添加
        </button>
      </div>
    </section>
  );
}

export function CollectionsSection(props: {
  asset: Asset;
  loaded: LoadedDetails | null;
  allCollections: FolderRecord[];
  onChanged: () => void;
}) {
  const { asset, loaded } = props;
  const collections = loaded?.collections.value ?? undefined;
  const memberIds = new Set((collections ?? []).map((c) => c.id));
  const addable = props.allCollections.filter((c) => !memberIds.has(c.id));
  return (
    <section className="detail-section" data-testid="detail-collections">
      <h4>收藏集</h4>
      {loaded?.collections.error && (
        <p className="error-text">
          读取收藏集失败：
          <ErrorText text={loaded.collections.error} />
        </p>
      )}
      <div className="chips">
        {(collections ?? []).map((c) => (
          <span key={c.id} className="chip">
            {c.name}
            <button
              aria-label={`移出收藏集 ${c.name}`}
              onClick={() =>
                removeAssetFromCollection(asset.id, c.id).then(props.onChanged, (e) => reportError('移出收藏集失败', e))
              }
            >
              ×
            </button>
          </span>
        ))}
        {collections && collections.length === 0 && <span className="muted">未加入收藏集</span>}
      </div>
      {addable.length > 0 && (
        <select
          value=""
          data-testid="add-to-collection"
          onChange={(e) =>
            e.target.value &&
            addAssetToCollection(asset.id, e.target.value).then(props.onChanged, (err) =>
              reportError('加入收藏集失败', err),
            )
          }
        >
          <option value="">加入收藏集…</option>
          {addable.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      )}
    </section>
  );
}

/** The asset's captions, each editable section by section; a new asset starts with none in edit. */
export function CaptionsSection(props: { asset: Asset; loaded: LoadedDetails | null; onAnalysesChanged: () => void }) {
  const { asset, loaded } = props;
  const [editing, setEditing] = useState<{ id: string; sections: CaptionSection[] } | null>(null);
  const [shownId, setShownId] = useState(asset.id);
  if (shownId !== asset.id) {
    setShownId(asset.id);
    setEditing(null);
  }
  const analyses = loaded?.analyses.value ?? undefined;
  const captions = (analyses ?? []).filter((a) => a.kind === 'caption');
  return (
    <section className="detail-section" data-testid="detail-captions">
      <h4>图像描述</h4>
      {loaded?.analyses.error && (
        <p className="error-text">
          读取分析失败：
          <ErrorText text={loaded.analyses.error} />
        </p>
      )}
      {analyses && captions.length === 0 && <span className="muted">暂无描述</span>}
      {captions.map((c) =>
        editing?.id === c.id ? (
          <div key={c.id} className="caption-edit">
            {editing.sections.map((s, i) => (
              <label key={i} className="field">
                <span>{s.title}</span>
                <textarea
                  value={s.body}
                  rows={3}
                  onChange={(e) => {
                    const sections = editing.sections.slice();
                    sections[i] = { ...s, body: e.target.value };
                    setEditing({ id: c.id, sections });
                  }}
                />
              </label>
            ))}
            <div className="inline-form">
              <button onClick={() => setEditing(null)}>取消</button>
              <button
                className="primary"
                onClick={() =>
                  updateCaptionSections(c.id, editing.sections).then(
                    () => {
                      setEditing(null);
                      props.onAnalysesChanged();
                    },
                    (e) => reportError('保存描述失败', e),
                  )
                }
              >
                保存
              </button>
            </div>
          </div>
        ) : (
          <div key={c.id} className="caption">
            {captionSections(c).map((s, i) => (
              <div key={i} className="caption-section">
                <div className="caption-title">{s.title}</div>
                <div className="caption-body">{s.body}</div>
              </div>
            ))}
            <div className="inline-form">
              <button onClick={() => setEditing({ id: c.id, sections: captionSections(c) })}>编辑</button>
              <button
                onClick={() =>
                  saveCaptionAsPrompt(asset, captionText(c.payload, captionSections(c)), {
                    create: createPrompt,
                    link: linkPrompt,
                  }).then(
                    () => {
                      notify('已保存为提示词');
                      props.onAnalysesChanged();
                    },
                    (e) => reportError('保存为提示词失败', e),
                  )
                }
              >
                保存为提示词
              </button>
            </div>
          </div>
        ),
      )}
    </section>
  );
}

export function AnalysisRecords(props: { loaded: LoadedDetails | null; onAnalysesChanged: () => void }) {
  const others: AnalysisRecord[] = (props.loaded?.analyses.value ?? []).filter((a) => a.kind !== 'caption');
  if (others.length === 0) return null;
  return (
    <section className="detail-section">
      <h4>分析记录</h4>
      {others.map((a) => (
        <div key={a.id} className="analysis-row">
          <span>{ANALYSIS_KINDS[a.kind] ?? a.kind}</span>
          <span className="muted">{a.provider ?? ''}</span>
          <span className="muted">{formatTime(a.created_at)}</span>
          <button
            aria-label="删除分析记录"
            onClick={() =>
              deleteAnalysis(a.id).then(
                () => props.onAnalysesChanged(),
                (e) => reportError('删除分析记录失败', e),
              )
            }
          >
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
