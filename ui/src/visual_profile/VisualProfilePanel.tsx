// 视觉设定 of one library folder: its profiles, local and cloud extraction, the detail with the
// draft editor, confirm/archive, share files and validation pictures.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Modal, useCountedModal, useModalLayer } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import {
  codexDescribeAsset,
  getAssetsByIds,
  saveDialog,
  visualProfileCloudExtract,
  visualProfileConfirm,
  visualProfileDelete,
  visualProfileExport,
  visualProfileExtract,
  visualProfileGet,
  visualProfileImport,
  visualProfileList,
  visualProfilePreview,
  visualProfileUpdateDraft,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset, VisualProfileDetailReply, VisualProfileSummary } from '../ipc/types';
import { convertFileSrc } from '../ipc/client';
import {
  CATEGORIES,
  DESCRIBE_INSTRUCTION,
  DESCRIBE_PROVIDER,
  EXTRACTOR_LABEL,
  POLARITIES,
  STATUS_LABEL,
  categoryLabel,
  charCount,
  draftPayload,
  editableRules,
  groupRules,
  newRule,
  polarityLabel,
  readShareFile,
  runCloudExtract,
  type CloudProgress,
  type EditableRule,
} from './profileModel';
import { ValidationDialog } from './ValidationDialog';
import './visual-profile.css';
import { ErrorText } from '../common/ErrorText';

export interface ProfileFolder {
  id: string;
  name: string;
}

const PICTURE_EXTS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']);

/** The small picture of an asset: its thumbnail, else the stored picture itself. */
function thumbnailSrc(a: Asset): string | null {
  try {
    if (a.thumb_path) return convertFileSrc(a.thumb_path);
    if (a.store_path && PICTURE_EXTS.has((a.ext ?? '').toLowerCase())) return convertFileSrc(a.store_path);
  } catch {
    return null;
  }
  return null;
}

function Thumbs(props: { ids: string[]; assets: Map<string, Asset>; max?: number; testId?: string }) {
  const ids = props.ids.slice(0, props.max ?? 6);
  if (ids.length === 0) return null;
  return (
    <span className="vp-thumbs" data-testid={props.testId}>
      {ids.map((id, i) => {
        const a = props.assets.get(id);
        const src = a ? thumbnailSrc(a) : null;
        return src ? (
          <img key={`${id}-${i}`} src={src} alt={a?.name ?? ''} title={a?.name ?? id} loading="lazy" />
        ) : (
          <span key={`${id}-${i}`} className="vp-thumb-missing" title={a?.name ?? id}>
            ?
          </span>
        );
      })}
      {props.ids.length > ids.length && <span className="muted">+{props.ids.length - ids.length}</span>}
    </span>
  );
}

function cloudText(p: CloudProgress): string {
  if (p.phase === 'preview') return '正在检查图片分析…';
  if (p.phase === 'describe') return `正在分析图片 ${p.done + 1} / ${p.total}：${p.name}`;
  return '正在云端提炼…';
}

export function VisualProfilePanel(props: { folder: ProfileFolder; onClose: () => void }) {
  const { folder } = props;
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();

  const [list, setList] = useState<VisualProfileSummary[] | null>(null);
  const [detail, setDetail] = useState<VisualProfileDetailReply | null>(null);
  const [rules, setRules] = useState<EditableRule[]>([]);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [cloud, setCloud] = useState<CloudProgress | null>(null);
  const stopCloud = useRef(false);
  const [assets, setAssets] = useState<Map<string, Asset>>(new Map());
  const [validating, setValidating] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const reload = useCallback(async () => {
    try {
      setList(await visualProfileList({ folderId: null }));
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    let live = true;
    visualProfileList({ folderId: null }).then(
      (l) => live && setList(l),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  const show = useCallback((d: VisualProfileDetailReply) => {
    setDetail(d);
    setRules(editableRules(d.rules));
    setDirty(false);
    setError(null);
    const ids = new Set<string>(d.sourceAssetIds);
    for (const r of d.rules) for (const id of [...r.supportingAssetIds, ...r.opposingAssetIds]) ids.add(id);
    for (const t of d.contentThemes) for (const id of t.supportingAssetIds) ids.add(id);
    for (const c of d.conflicts) for (const id of [...c.sideA.assetIds, ...c.sideB.assetIds]) ids.add(id);
    for (const dir of d.candidateDirections) for (const id of dir.supportingAssetIds) ids.add(id);
    if (ids.size === 0) return setAssets(new Map());
    getAssetsByIds([...ids]).then(
      (found) => setAssets(new Map(found.map((a) => [a.id, a]))),
      () => setAssets(new Map()),
    );
  }, []);

  /** Runs one call with its progress label; a refusal is shown and leaves the page as it was. */
  const run = async <T,>(label: string, fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(label);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(null);
    }
  };

  const [ask, setAsk] = useState<{ text: string; yes: string; onYes: () => void } | null>(null);
  // Closing with unsaved edits of a draft asks first.
  const requestClose = () => {
    if (dirty) setAsk({ text: '草稿有未保存的修改，仍要关闭吗？', yes: '放弃修改', onYes: props.onClose });
    else props.onClose();
  };
  useModalLayer(box, requestClose);

  const open = (id: string) => {
    const go = () => void run('正在读取…', () => visualProfileGet({ profileId: id })).then((d) => d && show(d));
    if (dirty) setAsk({ text: '草稿有未保存的修改，仍要离开吗？', yes: '放弃修改', onYes: go });
    else go();
  };

  const adopt = async (d: VisualProfileDetailReply | undefined) => {
    if (!d) return;
    show(d);
    await reload();
  };

  const extractLocal = () => run('正在本地提炼…', () => visualProfileExtract({ folderId: folder.id })).then(adopt);

  const extractCloud = async () => {
    stopCloud.current = false;
    setError(null);
    setCloud({ phase: 'preview' });
    try {
      const d = await runCloudExtract(
        folder.id,
        {
          preview: (folderId) => visualProfilePreview({ folderId }),
          describe: (assetId) =>
            codexDescribeAsset({ assetId, instruction: DESCRIBE_INSTRUCTION, provider: DESCRIBE_PROVIDER }),
          extract: (folderId, expectedAssetIds) => visualProfileCloudExtract({ folderId, expectedAssetIds }),
        },
        setCloud,
        () => stopCloud.current,
      );
      if (d) await adopt(d);
      else notify('已停止云端提炼');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCloud(null);
    }
  };

  /** Saves the draft whole; false when it was refused (the edit stays on the page). */
  const save = async (): Promise<boolean> => {
    if (!detail) return false;
    const d = await run('正在保存…', () =>
      visualProfileUpdateDraft({ profileId: detail.id, rules: draftPayload(rules) }),
    );
    if (!d) return false;
    show(d);
    await reload();
    notify('草稿已保存');
    return true;
  };

  const confirm = async () => {
    if (!detail) return;
    if (dirty && !(await save())) return;
    const d = await run('正在确认…', () => visualProfileConfirm({ profileId: detail.id }));
    if (d) {
      await adopt(d);
      notify('视觉设定已确认');
    }
  };

  const archive = async () => {
    if (!detail) return;
    const ok = await run('正在归档…', () => visualProfileDelete({ profileId: detail.id }).then(() => true));
    if (!ok) return;
    setDetail(null);
    setDirty(false);
    await reload();
    notify('已归档');
  };

  const exportShare = async () => {
    if (!detail) return;
    const path = await saveDialog({
      title: '导出视觉设定',
      defaultPath: `${detail.name}.json`,
      filters: [{ name: '视觉设定', extensions: ['json'] }],
    }).catch((e: unknown) => {
      reportError('导出失败', e);
      return null;
    });
    if (!path) return;
    const ok = await run('正在导出…', () => visualProfileExport({ profileId: detail.id, path }).then(() => true));
    if (ok) notify('已导出视觉设定');
  };

  const importShare = async (file: File | undefined) => {
    if (!file) return;
    const d = await run('正在导入…', async () => visualProfileImport({ content: await readShareFile(file) }));
    if (d) {
      await adopt(d);
      notify('已导入为草稿');
    }
  };

  const edit = (key: number, change: Partial<EditableRule>) => {
    setRules((list) => list.map((r) => (r.key === key ? { ...r, ...change } : r)));
    setDirty(true);
  };

  const own = (list ?? []).filter((p) => p.folderId === folder.id);
  const imported = (list ?? []).filter((p) => p.folderId.startsWith('import:'));
  const isDraft = detail?.status === 'draft';
  const working = busy !== null || cloud !== null;

  return (
    <div className="modal-backdrop">
      <div
        ref={box}
        className="vp-panel"
        role="dialog"
        aria-modal="true"
        aria-label={`视觉设定：${folder.name}`}
        data-testid="visual-profile-panel"
        tabIndex={-1}
      >
        <header className="vp-head">
          <h2>视觉设定 · {folder.name}</h2>
          <div className="toolbar-spacer" />
          <button data-testid="vp-extract-local" disabled={working} onClick={() => void extractLocal()}>
            本地提炼
          </button>
          <button data-testid="vp-extract-cloud" disabled={working} onClick={() => void extractCloud()}>
            云端提炼
          </button>
          <button data-testid="vp-import" disabled={working} onClick={() => fileInput.current?.click()}>
            导入
          </button>
          <input
            ref={fileInput}
            type="file"
            accept=".json,application/json"
            hidden
            data-testid="vp-import-file"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              void importShare(f);
            }}
          />
          <button aria-label="关闭" onClick={requestClose}>
            关闭
          </button>
        </header>

        {(busy || cloud) && (
          <div className="vp-progress" data-testid="vp-progress">
            <div className={`bar${cloud?.phase === 'describe' ? '' : ' indeterminate'}`}>
              <div
                className="bar-fill"
                style={cloud?.phase === 'describe' ? { width: `${(cloud.done / cloud.total) * 100}%` } : undefined}
              />
            </div>
            <span>{cloud ? cloudText(cloud) : busy}</span>
            {cloud && (
              <button
                onClick={() => {
                  stopCloud.current = true;
                }}
              >
                停止
              </button>
            )}
          </div>
        )}
        {error && (
          <div className="error-box" data-testid="vp-error" role="alert">
            <ErrorText text={error} />
          </div>
        )}

        <div className="vp-body">
          <aside className="vp-list" data-testid="vp-list">
            <h3>本文件夹</h3>
            {list && own.length === 0 && (
              <div className="muted">还没有视觉设定，点「本地提炼」或「云端提炼」开始。</div>
            )}
            {own.map((p) => (
              <ProfileRow key={p.id} p={p} active={detail?.id === p.id} onOpen={() => open(p.id)} />
            ))}
            {imported.length > 0 && <h3>导入的设定</h3>}
            {imported.map((p) => (
              <ProfileRow key={p.id} p={p} active={detail?.id === p.id} onOpen={() => open(p.id)} />
            ))}
          </aside>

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
                    <button data-testid="vp-save" disabled={working || !dirty} onClick={() => void save()}>
                      保存草稿
                    </button>
                  )}
                  {isDraft && (
                    <button
                      className="primary"
                      data-testid="vp-confirm"
                      disabled={working}
                      onClick={() => void confirm()}
                    >
                      确认
                    </button>
                  )}
                  <button data-testid="vp-validate" disabled={working} onClick={() => setValidating(true)}>
                    验证
                  </button>
                  {detail.status === 'confirmed' && (
                    <button data-testid="vp-export" disabled={working} onClick={() => void exportShare()}>
                      导出分享
                    </button>
                  )}
                  <button
                    data-testid="vp-archive"
                    disabled={working}
                    onClick={() =>
                      setAsk({
                        text: `归档「${detail.name}」第 ${detail.version} 版？归档后不再出现在列表中。`,
                        yes: '归档',
                        onYes: () => void archive(),
                      })
                    }
                  >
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
                  onEdit={edit}
                  onRemove={(key) => {
                    setRules((list) => list.filter((r) => r.key !== key));
                    setDirty(true);
                  }}
                  onAdd={(category, polarity) => {
                    setRules((list) => [...list, newRule(category, polarity)]);
                    setDirty(true);
                  }}
                />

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
            )}
          </section>
        </div>
        {ask && (
          <Modal
            title="请确认"
            onClose={() => setAsk(null)}
            testId="vp-ask"
            actions={
              <>
                <button onClick={() => setAsk(null)}>取消</button>
                <button
                  className="danger"
                  onClick={() => {
                    setAsk(null);
                    ask.onYes();
                  }}
                >
                  {ask.yes}
                </button>
              </>
            }
          >
            <p>{ask.text}</p>
          </Modal>
        )}
        {validating && detail && (
          <ValidationDialog
            profile={detail}
            // Pending edits of a draft are saved before its picture is made from them.
            beforeGenerate={() => (isDraft && dirty ? save() : Promise.resolve(true))}
            onClose={() => setValidating(false)}
          />
        )}
      </div>
    </div>
  );
}

function ProfileRow(props: { p: VisualProfileSummary; active: boolean; onOpen: () => void }) {
  const { p } = props;
  return (
    <button
      className={`vp-row${props.active ? ' active' : ''}`}
      data-testid="vp-row"
      data-status={p.status}
      onClick={props.onOpen}
    >
      <span className="vp-row-name">
        {p.name} · v{p.version}
      </span>
      <span className={`vp-badge vp-${p.status}`}>{STATUS_LABEL[p.status] ?? p.status}</span>
      <span className="muted">
        {EXTRACTOR_LABEL[p.extractor] ?? p.extractor} · {p.ruleCount} 条规则
      </span>
    </button>
  );
}

function RulesEditor(props: {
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
