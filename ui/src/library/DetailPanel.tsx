// The detail panel of one asset: preview, name, tags, collections, caption sections (editable),
// linked prompts and analyses, with the actions on the file.
import { useCallback, useEffect, useState } from 'react';
import {
  addAssetToCollection,
  listAnalysesByAsset,
  listAssetCollections,
  listAssetTags,
  onAnalysesChanged,
  openPathWithSystem,
  removeAssetFromCollection,
  revealAssetFolder,
  setAssetTags,
  updateCaptionSections,
  deleteAnalysis,
  listGenerationGroup,
  createPrompt,
  linkPrompt,
} from '../ipc/commands';
import type { AnalysisRecord, Asset, AssetTag, CaptionSection, FolderRecord } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { notify, reportError } from '../common/notices';
import { ANALYSIS_KINDS, captionSections } from './caption';
import { UnderstandPanel } from '../understanding/UnderstandPanel';
import { splitTagInput } from './query';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';
import { tagNames, withManualTags, type SettableSource } from './tags';
import { PromptsSection } from './prompts/PromptsSection';
import { HistoryDialog } from './history/HistoryDialog';
import { LayerEditor } from '../layers/LayerEditor';
import { openProject } from '../common/pageSession';
import { captionText, saveCaptionAsPrompt } from './prompts/promptOps';
import { AnnotateDialog } from '../annotate/AnnotateDialog';
import { sendPackToCanvas } from '../common/packHandoff';
import { TrimDialog } from '../video/TrimDialog';
import { useVideoPoster } from '../video/usePoster';
import { ErrorText } from '../common/ErrorText';

interface Details {
  tags: AssetTag[];
  collections: FolderRecord[];
  analyses: AnalysisRecord[];
}

function formatSize(n: number | null): string {
  if (n === null) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function formatTime(t: number | null): string {
  if (!t) return '—';
  return new Date(t * 1000).toLocaleString('zh-CN', { hour12: false });
}

/** Runs the three reads; a failing one shows its error in its own section, not the others. */
async function loadDetails(id: string) {
  const settle = async <T,>(p: Promise<T>) => {
    try {
      return { value: await p, error: null as string | null };
    } catch (e) {
      return { value: null, error: errorText(e) };
    }
  };
  const [tags, collections, analyses] = await Promise.all([
    settle(listAssetTags(id)),
    settle(listAssetCollections(id)),
    settle(listAnalysesByAsset(id)),
  ]);
  return { tags, collections, analyses };
}

type Loaded = Awaited<ReturnType<typeof loadDetails>>;

export function DetailPanel(props: {
  asset: Asset;
  allCollections: FolderRecord[];
  projects: { id: string; name: string }[];
  onAddToProject: (a: Asset, projectId: string) => void;
  /** Into the project and onto its canvas as a card. */
  onAddToCanvas: (a: Asset, projectId: string) => void;
  version: number;
  onRename: (a: Asset) => void;
  onDelete: (a: Asset) => void;
  onChanged: () => void;
  onFocusAsset: (a: Asset) => void;
  onShowOnCanvas?: (a: Asset) => void;
  /** Opens a project's canvas (a marked-up picture waits there on a prompt card). */
  onOpenProject?: (projectId: string) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  // The group read for another asset, session or library change is not shown.
  const groupKey = `${asset.id}\n${asset.generation_session_id ?? ''}\n${props.version}`;
  const [groupRead, setGroup] = useState<{ key: string; assets: Asset[]; error: string | null } | null>(null);
  const group = groupRead?.key === groupKey ? groupRead : null;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [analysesVersion, setAnalysesVersion] = useState(0);
  const [showHistory, setShowHistory] = useState(false);
  const [annotating, setAnnotating] = useState(false);
  const [trimming, setTrimming] = useState(false);
  const [showLayers, setShowLayers] = useState(false);
  const [tagInput, setTagInput] = useState('');
  const [editing, setEditing] = useState<{ id: string; sections: CaptionSection[] } | null>(null);
  // The address that failed to load; a new one (the file was renamed or replaced) is tried.
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void loadDetails(asset.id).then((d) => live && setLoaded(d));
    return () => {
      live = false;
    };
  }, [asset.id, props.version, analysesVersion]);

  // The other images of a generation session: the grid shows only the newest of them.
  useEffect(() => {
    if (!asset.generation_session_id) return;
    let live = true;
    listGenerationGroup(asset.id).then(
      (assets) => live && setGroup({ key: groupKey, assets, error: null }),
      (e) => live && setGroup({ key: groupKey, assets: [], error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.id, asset.generation_session_id, groupKey]);

  // Another asset starts with a fresh tag box and no caption being edited.
  const [shownId, setShownId] = useState(asset.id);
  if (shownId !== asset.id) {
    setShownId(asset.id);
    setEditing(null);
    setTagInput('');
  }

  useEffect(() => {
    const off = onAnalysesChanged((m) => {
      if (!m.payload || m.payload.asset_id === asset.id) setAnalysesVersion((v) => v + 1);
    });
    return () => {
      off.then((f) => f()).catch(() => {});
    };
  }, [asset.id]);

  const details: Partial<Details> = {
    tags: loaded?.tags.value ?? undefined,
    collections: loaded?.collections.value ?? undefined,
    analyses: loaded?.analyses.value ?? undefined,
  };

  const saveTags = useCallback(
    async (names: string[], source: SettableSource) => {
      try {
        await setAssetTags(asset.id, names, source);
        props.onChanged();
      } catch (e) {
        reportError('保存标签失败', e);
      }
    },
    [asset.id, props],
  );

  const addTags = () => {
    const names = splitTagInput(tagInput);
    if (names.length === 0) return;
    setTagInput('');
    void saveTags(withManualTags(details.tags ?? [], names), 'manual');
  };

  // Only "manual" and "auto" tags can be set from here.
  const removable = (t: AssetTag): t is AssetTag & { source: SettableSource } =>
    t.source === 'manual' || t.source === 'auto';
  const removeTag = (t: AssetTag) => {
    if (!removable(t)) return;
    void saveTags(
      tagNames(details.tags ?? [], t.source).filter((n) => n !== t.name),
      t.source,
    );
  };

  const memberIds = new Set((details.collections ?? []).map((c) => c.id));
  const addable = props.allCollections.filter((c) => !memberIds.has(c.id));

  const wanted = isVideo(asset) ? thumbnailSrc(asset) : (fullSrc(asset) ?? thumbnailSrc(asset));
  // A video without a usable thumbnail gets a poster made for it.
  const poster = useVideoPoster(asset, isVideo(asset) && (!wanted || wanted === brokenSrc));
  const src = wanted === brokenSrc ? poster : wanted;

  const captions = (details.analyses ?? []).filter((a) => a.kind === 'caption');
  const others = (details.analyses ?? []).filter((a) => a.kind !== 'caption');

  return (
    <aside className="detail" data-testid="detail-panel" aria-label="素材详情">
      <div className="detail-head">
        <span>素材详情</span>
        <button className="icon-button" aria-label="关闭详情" title="关闭详情" onClick={props.onClose}>
          ×
        </button>
      </div>
      <div className="detail-preview">
        {src ? (
          <img
            key={src === poster ? 'poster' : 'thumb'}
            src={src}
            alt={asset.name}
            onError={() => src !== poster && setBrokenSrc(src)}
          />
        ) : (
          <span className="thumb-ext">{(asset.ext ?? '?').toUpperCase()}</span>
        )}
      </div>
      <div className="detail-name-row">
        <h3 className="detail-name" data-testid="detail-name" title={asset.name}>
          {asset.name}
        </h3>
        <button onClick={() => props.onRename(asset)}>重命名</button>
      </div>
      <dl className="meta">
        <dt>格式</dt>
        <dd>{(asset.ext ?? '—').toUpperCase()}</dd>
        <dt>尺寸</dt>
        <dd>{asset.width && asset.height ? `${asset.width} × ${asset.height}` : '—'}</dd>
        <dt>大小</dt>
        <dd>{formatSize(asset.size)}</dd>
        <dt>导入时间</dt>
        <dd>{formatTime(asset.created_at)}</dd>
        {asset.duration ? (
          <>
            <dt>时长</dt>
            <dd>{asset.duration.toFixed(1)} 秒</dd>
          </>
        ) : null}
      </dl>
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

      {asset.generation_session_id && (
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
      )}

      <section className="detail-section" data-testid="detail-tags">
        <h4>标签</h4>
        {loaded?.tags.error && (
          <p className="error-text">
            读取标签失败：
            <ErrorText text={loaded.tags.error} />
          </p>
        )}
        <div className="chips">
          {(details.tags ?? []).map((t) => (
            <span key={`${t.source}:${t.name}`} className={`chip chip-${t.source}`} data-testid="tag-chip">
              #{t.name}
              {removable(t) && (
                <button aria-label={`移除标签 ${t.name}`} onClick={() => removeTag(t)}>
                  ×
                </button>
              )}
            </span>
          ))}
          {details.tags && details.tags.length === 0 && <span className="muted">暂无标签</span>}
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

      <section className="detail-section" data-testid="detail-collections">
        <h4>收藏集</h4>
        {loaded?.collections.error && (
          <p className="error-text">
            读取收藏集失败：
            <ErrorText text={loaded.collections.error} />
          </p>
        )}
        <div className="chips">
          {(details.collections ?? []).map((c) => (
            <span key={c.id} className="chip">
              {c.name}
              <button
                aria-label={`移出收藏集 ${c.name}`}
                onClick={() =>
                  removeAssetFromCollection(asset.id, c.id).then(props.onChanged, (e) =>
                    reportError('移出收藏集失败', e),
                  )
                }
              >
                ×
              </button>
            </span>
          ))}
          {details.collections && details.collections.length === 0 && <span className="muted">未加入收藏集</span>}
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

      {props.projects.length > 0 && (
        <section className="detail-section">
          <h4>项目</h4>
          <ProjectChoice
            testId="add-to-project"
            label="加入项目"
            projects={props.projects}
            onPick={(id) => props.onAddToProject(asset, id)}
          />
          <ProjectChoice
            testId="add-to-canvas"
            label="加入画布"
            projects={props.projects}
            onPick={(id) => props.onAddToCanvas(asset, id)}
          />
        </section>
      )}

      <UnderstandPanel assetId={asset.id} onPromptAdded={() => setAnalysesVersion((v) => v + 1)} />

      <section className="detail-section" data-testid="detail-captions">
        <h4>图像描述</h4>
        {loaded?.analyses.error && (
          <p className="error-text">
            读取分析失败：
            <ErrorText text={loaded.analyses.error} />
          </p>
        )}
        {details.analyses && captions.length === 0 && <span className="muted">暂无描述</span>}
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
                        setAnalysesVersion((v) => v + 1);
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
                        setAnalysesVersion((v) => v + 1);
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

      <PromptsSection assetId={asset.id} version={props.version + analysesVersion} />

      {others.length > 0 && (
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
                    () => setAnalysesVersion((v) => v + 1),
                    (e) => reportError('删除分析记录失败', e),
                  )
                }
              >
                ×
              </button>
            </div>
          ))}
        </section>
      )}
    </aside>
  );
}

/** A list of the projects that acts once a project is picked, then shows its label again. */
function ProjectChoice(props: {
  testId: string;
  label: string;
  projects: { id: string; name: string }[];
  onPick: (projectId: string) => void;
}) {
  return (
    <select
      value=""
      data-testid={props.testId}
      aria-label={props.label}
      onChange={(e) => e.target.value && props.onPick(e.target.value)}
    >
      <option value="">{props.label}…</option>
      {props.projects.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </select>
  );
}
