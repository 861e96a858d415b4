// 视频复刻 of the open project: the cases on the left (asked for every 2.5 s while open), the
// chosen case's four steps on the right. Every call is an action of `video_replication`.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../common/Modal';
import { Poller } from '../common/poller';
import { uuid } from '../common/ids';
import { convertFileSrc } from '../ipc/client';
import { codexCreateImage, openDialog, saveDialog, threadCreate, videoReplication } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import {
  ACQUISITION_STATE,
  acquisitionActions,
  caseId,
  editablePreferences,
  generateData,
  generationArgs,
  generationView,
  JOB_STATE,
  jobRunning,
  latestGeneration,
  newCase,
  offered,
  RATIOS,
  saveData,
  STEPS,
  usableProducts,
  withLocal,
  type Acquisition,
  type CaseItem,
  type GenerateForm,
  type Job,
  type Preferences,
  type SourceMethod,
} from './replication';
import './video.css';
import { ErrorText } from '../common/ErrorText';

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'];
const PAGE = 40;

export function ReplicationManager(props: { projectId: string; onClose: () => void }) {
  const { projectId } = props;
  const call = useCallback(
    <T,>(action: string, data: unknown = {}) => videoReplication({ projectId, action, data }) as Promise<T>,
    [projectId],
  );
  const [listed, setListed] = useState<CaseItem[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // Cases the page saved or is saving, laid over the listing until it shows them.
  const [local, setLocal] = useState<Map<string, CaseItem>>(new Map());
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<unknown>(null);
  const [capabilities, setCapabilities] = useState<unknown>(null);
  const [capabilityError, setCapabilityError] = useState<string | null>(null);
  const [editingPrefs, setEditingPrefs] = useState(false);
  const [prefsError, setPrefsError] = useState<string | null>(null);
  const poller = useRef<Poller<CaseItem[]> | null>(null);

  useEffect(() => {
    const p = new Poller<CaseItem[]>(
      () => call<CaseItem[]>('case-list'),
      2500,
      (v) => {
        setListError(null);
        setListed(Array.isArray(v) ? v : []);
      },
      { sameTextNoRedraw: true, onError: (e) => setListError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    call('preferences').then(setPrefs, (e) => {
      setPrefs(null);
      setPrefsError(errorText(e));
    });
    call('capabilities').then(setCapabilities, (e) => {
      setCapabilities(null);
      setCapabilityError(errorText(e));
    });
    return () => p.stop();
  }, [call]);

  const cases = useMemo(() => withLocal(listed ?? [], local), [listed, local]);
  const current = cases.find((c) => c.id === chosen) ?? null;

  /** Saves a change of a case; a refused save keeps the change on screen with the reason. */
  const save = async (c: CaseItem, change: Partial<CaseItem>) => {
    const edited = { ...c, ...change };
    setLocal((m) => new Map(m).set(c.id, edited));
    setError(null);
    try {
      const stored = await call<CaseItem>('case-save', saveData(c, change));
      setLocal((m) => new Map(m).set(c.id, { ...edited, ...stored }));
      void poller.current?.tick();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };

  const pick = useCallback((id: string) => {
    setChosen(id);
    setEditingPrefs(false);
  }, []);

  const create = () => {
    const c = newCase(projectId, caseId(uuid()), prefs);
    setChosen(c.id);
    setEditingPrefs(false);
    void save(c, {});
  };

  return (
    <Modal
      title="视频复刻"
      testId="replication"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="rep">
        <aside className="rep-cases" aria-label="复刻任务">
          <button className="primary" onClick={create}>
            新建复刻任务
          </button>
          <button aria-pressed={editingPrefs} onClick={() => setEditingPrefs((v) => !v)}>
            偏好设置
          </button>
          <p className="muted small" data-testid="rep-credits">
            {cloudOffer(capabilities, capabilityError)}
          </p>
          {listError && (
            <p className="error-text">
              读取复刻任务失败：
              <ErrorText text={listError} />
            </p>
          )}
          {listed === null && !listError && <p className="muted">正在读取…</p>}
          {listed !== null && cases.length === 0 && <p className="muted">还没有复刻任务</p>}
          <ul>
            {cases.map((c) => (
              <CaseRow key={c.id} id={c.id} title={c.title} step={c.step} active={c.id === chosen} onPick={pick} />
            ))}
          </ul>
        </aside>
        <section className="rep-main">
          {error && (
            <p className="error-text" role="alert" data-testid="rep-error">
              <ErrorText text={error} />
            </p>
          )}
          {editingPrefs ? (
            <PreferencesEditor
              stored={prefs}
              loadError={prefsError}
              call={call}
              onSaved={(p) => {
                setPrefs(p);
                setPrefsError(null);
              }}
            />
          ) : current ? (
            <CaseView
              key={current.id}
              item={current}
              call={call}
              save={save}
              capabilities={capabilities}
              prefs={prefs}
            />
          ) : (
            <p className="muted">选择左侧的任务，或新建一个复刻任务。</p>
          )}
        </section>
      </div>
    </Modal>
  );
}

type Call = <T>(action: string, data?: unknown) => Promise<T>;

// One entry of the case list; a poll that changes one case redraws that entry alone.
const CaseRow = memo(function CaseRow(props: {
  id: string;
  title: string | null | undefined;
  step: number | undefined;
  active: boolean;
  onPick: (id: string) => void;
}) {
  const step = props.step ?? 1;
  return (
    <li>
      <button
        className={props.active ? 'rep-case active' : 'rep-case'}
        data-testid="rep-case"
        onClick={() => props.onPick(props.id)}
      >
        <span className="rep-case-title">{props.title || '视频复刻'}</span>
        <span className="muted small">
          第 {step} 步 · {STEPS[step - 1] ?? ''}
        </span>
      </button>
    </li>
  );
});

/** One line on what the cloud offers now and at what price. */
function cloudOffer(capabilities: unknown, error: string | null): string {
  if (error) return `云端服务暂不可用：${error}`;
  if (capabilities === null) return '正在读取云端服务…';
  const parts = (
    [
      ['video-analysis', '视频分析'],
      ['text-rewrite', '文案改写'],
    ] as const
  ).map(([op, name]) => {
    const credits = offered(capabilities, op);
    return credits === null ? `${name}暂不可用` : `${name} ${credits} 积分`;
  });
  return parts.join(' · ');
}

function CaseView(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
  capabilities: unknown;
  prefs: unknown;
}) {
  const { item, call, save } = props;
  const [title, setTitle] = useState(item.title ?? '');
  const step = item.step ?? 1;
  const saveTitle = () => {
    if (title !== (item.title ?? '')) void save(item, { title });
  };
  // A reference the listing found for the case (a finished Douyin acquisition) is bound to it.
  const bound = !!item.referenceId && step < 2;
  useEffect(() => {
    if (bound) void save(item, { step: 2 });
  }, [bound]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="rep-case-view" data-testid="rep-case-view">
      <label className="field">
        <span>任务名称</span>
        <input
          value={title}
          maxLength={100}
          onChange={(e) => setTitle(e.target.value)}
          onBlur={saveTitle}
          onKeyDown={(e) => e.key === 'Enter' && saveTitle()}
        />
      </label>
      <ol className="rep-steps">
        {STEPS.map((s, i) => (
          <li key={s} className={i + 1 === step ? 'active' : i + 1 < step ? 'done' : ''} aria-current={i + 1 === step}>
            {i + 1}. {s}
          </li>
        ))}
      </ol>
      {item.referenceId ? (
        <>
          <ReferenceVideo item={item} call={call} />
          <AnalysisStep item={item} call={call} save={save} capabilities={props.capabilities} />
          {item.appliedAnalysisId && (
            <RewriteStep item={item} call={call} save={save} capabilities={props.capabilities} />
          )}
          {item.appliedRewriteId && <GenerateStep item={item} call={call} prefs={props.prefs} />}
        </>
      ) : (
        <ReferenceStep item={item} call={call} save={save} />
      )}
    </div>
  );
}

function ReferenceStep(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
}) {
  const { item, call, save } = props;
  const method: SourceMethod = item.sourceMethod ?? 'local';
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const take = async (data: { assetId: string } | { path: string }, sourceMethod: SourceMethod) => {
    setBusy(true);
    setError(null);
    try {
      const ref = await call<{ id: string }>('reference', data);
      await save(item, { referenceId: ref.id, sourceMethod, step: 2 });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const pickFile = async () => {
    const picked = await openDialog({
      title: '选择参考视频',
      multiple: false,
      filters: [{ name: '视频', extensions: VIDEO_EXTENSIONS }],
    }).catch((e) => {
      setError(errorText(e));
      return null;
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await take({ path }, 'local');
  };

  return (
    <div className="rep-step" data-testid="rep-reference">
      <h3>获取参考视频</h3>
      <div className="rep-methods" role="radiogroup" aria-label="获取途径">
        {(
          [
            ['douyin', '抖音分享'],
            ['local', '本机文件'],
            ['library', '素材库视频'],
          ] as const
        ).map(([m, label]) => (
          <label key={m} className="radio">
            <input type="radio" checked={method === m} onChange={() => void save(item, { sourceMethod: m })} />
            {label}
          </label>
        ))}
      </div>
      {method === 'douyin' ? (
        <DouyinSource item={item} call={call} save={save} />
      ) : method === 'local' ? (
        <button disabled={busy} onClick={() => void pickFile()}>
          选择视频文件…
        </button>
      ) : (
        <LibraryVideos call={call} busy={busy} onPick={(a) => void take({ assetId: a.id }, 'library')} />
      )}
      {busy && (
        <div className="bar indeterminate" role="status" aria-label="正在导入参考视频">
          <div className="bar-fill" />
        </div>
      )}
      {error && (
        <p className="error-text" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}

/** A Douyin share text fetched in the back end's own window; the case's acquisitions are asked
 * for every 1.5 s while shown. A ready one gives the case its reference (the case list does). */
function DouyinSource(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
}) {
  const { item, call, save } = props;
  const [text, setText] = useState(item.shareText ?? '');
  const [acquisitions, setAcquisitions] = useState<Acquisition[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const poller = useRef<Poller<Acquisition[]> | null>(null);

  useEffect(() => {
    const p = new Poller<Acquisition[]>(
      () => call<Acquisition[]>('douyin-list', { caseId: item.id }),
      1500,
      (v) => setAcquisitions(Array.isArray(v) ? v : []),
      { sameTextNoRedraw: true, onError: (e) => setError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [call, item.id]);

  const act = async (action: string, data: Record<string, unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await call(action, { ...data, caseId: item.id });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void poller.current?.tick();
    }
  };

  const fetchVideo = async () => {
    if (text !== (item.shareText ?? '')) await save(item, { shareText: text });
    await act('douyin-create', { text });
  };

  const running = acquisitions?.some((a) => acquisitionActions(a.state).running) ?? false;
  return (
    <div className="rep-douyin">
      <label className="field">
        <span>抖音分享文字</span>
        <textarea
          rows={3}
          value={text}
          maxLength={8000}
          placeholder="粘贴抖音的分享文字或链接"
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <button className="primary" disabled={busy || running || !text.trim()} onClick={() => void fetchVideo()}>
        获取视频
      </button>
      {error && (
        <p className="error-text" role="alert">
          <ErrorText text={error} />
        </p>
      )}
      <ul className="rep-acquisitions" aria-label="抖音获取记录">
        {acquisitions?.map((a) => {
          const can = acquisitionActions(a.state);
          return (
            <li key={a.id} data-testid="rep-acquisition" data-state={a.state}>
              <span className="rep-acq-state">{ACQUISITION_STATE[a.state] ?? a.state}</span>
              {a.message && <span className="muted small">{a.message}</span>}
              {can.running && (
                <div className="bar indeterminate" role="status" aria-label="正在获取抖音视频">
                  <div className="bar-fill" />
                </div>
              )}
              <span className="rep-acq-actions">
                {can.cancel && (
                  <button disabled={busy} onClick={() => void act('douyin-cancel', { id: a.id })}>
                    取消
                  </button>
                )}
                {can.login && (
                  <button disabled={busy || running} onClick={() => void act('douyin-login', { id: a.id })}>
                    登录后获取
                  </button>
                )}
                {can.retry && (
                  <button disabled={busy || running} onClick={() => void act('douyin-retry', { id: a.id })}>
                    重新获取
                  </button>
                )}
              </span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function LibraryVideos(props: { call: Call; busy: boolean; onPick: (a: Asset) => void }) {
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState<{ query: string; assets: Asset[]; more: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { call } = props;

  const load = useCallback(
    async (q: string, offset: number) => {
      try {
        const got = await call<Asset[]>('sources', { query: q, offset });
        setPages((p) => ({
          query: q,
          assets: offset > 0 && p?.query === q ? [...p.assets, ...got] : got,
          more: got.length === PAGE,
        }));
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [call],
  );

  useEffect(() => {
    const t = setTimeout(() => void load(query, 0), 200);
    return () => clearTimeout(t);
  }, [query, load]);

  return (
    <div className="rep-sources">
      <input placeholder="搜索素材库视频" value={query} onChange={(e) => setQuery(e.target.value)} />
      {error && (
        <p className="error-text">
          <ErrorText text={error} />
        </p>
      )}
      {pages && pages.assets.length === 0 && <p className="muted">素材库中没有找到视频</p>}
      <ul>
        {pages?.assets.map((a) => (
          <li key={a.id}>
            <button disabled={props.busy} onClick={() => props.onPick(a)} title={a.name}>
              {a.thumb_path && <img src={safeSrc(a.thumb_path) ?? undefined} alt="" />}
              <span>{a.name}</span>
            </button>
          </li>
        ))}
      </ul>
      {pages?.more && <button onClick={() => void load(pages.query, pages.assets.length)}>更多</button>}
    </div>
  );
}

function safeSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

/** The case's reference video, checked by the back end before it is shown. */
function ReferenceVideo(props: { item: CaseItem; call: Call }) {
  const { item, call } = props;
  const [media, setMedia] = useState<{ src: string | null; poster: string | null; error: string | null } | null>(null);
  const id = item.referenceId!;
  useEffect(() => {
    let live = true;
    void Promise.all([
      call<string>('media', { id }).then(
        (p) => ({ src: safeSrc(p), error: null }),
        (e) => ({ src: null, error: errorText(e) }),
      ),
      call<string>('reference-poster', { id }).then(safeSrc, () => null),
    ]).then(([m, poster]) => live && setMedia({ ...m, poster }));
    return () => {
      live = false;
    };
  }, [id, call]);
  return (
    <div className="rep-step" data-testid="rep-video">
      <h3>参考视频{item.reference?.name ? `：${item.reference.name}` : ''}</h3>
      {media?.error && (
        <p className="error-text">
          <ErrorText text={media.error} />
        </p>
      )}
      {media?.src && <video className="rep-video" src={media.src} poster={media.poster ?? undefined} controls muted />}
    </div>
  );
}

/** Sends a cloud job's creation or resumption; a refusal stays on the step. */
function useJobSend(call: Call) {
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async (action: 'create' | 'resume', data: Record<string, unknown>) => {
    setSending(true);
    setError(null);
    try {
      await call(action, data);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  };
  return { sending, error, setError, send };
}

/** A cloud job's state as the list last gave it, with a bar while it runs. */
function JobStatus(props: { job: Job | undefined; testId: string; busy: string }) {
  const { job } = props;
  if (!job) return null;
  return (
    <>
      <p data-testid={props.testId}>
        {JOB_STATE[job.state] ?? job.state}
        {job.message && job.message !== JOB_STATE[job.state] ? `：${job.message}` : ''}
        {job.error ? `（${job.error}）` : ''}
      </p>
      {jobRunning(job) && (
        <div className="bar indeterminate" role="status" aria-label={props.busy}>
          <div className="bar-fill" />
        </div>
      )}
    </>
  );
}

function AnalysisStep(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
  capabilities: unknown;
}) {
  const { item, call, save } = props;
  const job = item.analysisJob;
  const credits = offered(props.capabilities, 'video-analysis');
  const { sending, error, send } = useJobSend(call);
  const [text, setText] = useState(item.analysisText ?? '');

  const run = (action: 'create' | 'resume') =>
    action === 'create'
      ? send('create', {
          operation: 'analyze',
          title: item.title || '视频复刻',
          caseId: item.id,
          referenceId: item.referenceId,
        })
      : send('resume', { id: job!.id });

  const finished = job?.state === 'analyzed' && !!job.analysis;
  return (
    <div className="rep-step" data-testid="rep-analysis">
      <h3>分析视频</h3>
      <JobStatus job={job} testId="rep-analysis-state" busy="正在分析" />
      {!job && (
        <button className="primary" disabled={sending || credits === null} onClick={() => void run('create')}>
          {credits === null ? '视频分析暂不可用' : `开始分析（${credits} 积分）`}
        </button>
      )}
      {job && (job.state === 'failed' || job.state === 'interrupted') && (
        <button disabled={sending} onClick={() => void run('resume')}>
          继续分析
        </button>
      )}
      {finished && item.appliedAnalysisId !== job.id && (
        <>
          <pre className="rep-text" data-testid="rep-analysis-text">
            {job.analysis}
          </pre>
          <button
            className="primary"
            onClick={() => {
              setText(job.analysis!);
              void save(item, {
                analysisText: job.analysis!,
                appliedAnalysisId: job.id,
                step: Math.max(3, item.step ?? 1),
              });
            }}
          >
            采用分析结果
          </button>
        </>
      )}
      {item.appliedAnalysisId && (
        <label className="field">
          <span>分析文本</span>
          <textarea
            rows={8}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => text !== (item.analysisText ?? '') && void save(item, { analysisText: text })}
          />
        </label>
      )}
      {error && (
        <p className="error-text" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}

/** A text field of the case, saved when it loses the focus; a refused save keeps the text. */
function CaseText(props: {
  item: CaseItem;
  field: 'rewriteDirection' | 'persona' | 'rules';
  label: string;
  rows: number;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
}) {
  const stored = typeof props.item[props.field] === 'string' ? (props.item[props.field] as string) : '';
  const [text, setText] = useState(stored);
  return (
    <label className="field">
      <span>{props.label}</span>
      <textarea
        rows={props.rows}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => text !== stored && void props.save(props.item, { [props.field]: text })}
      />
    </label>
  );
}

function RewriteStep(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
  capabilities: unknown;
}) {
  const { item, call, save } = props;
  const job = item.rewriteJob;
  const credits = offered(props.capabilities, 'text-rewrite');
  const { sending, error, setError, send } = useJobSend(call);
  const [result, setResult] = useState(typeof item.rewrittenText === 'string' ? item.rewrittenText : '');

  const run = (action: 'create' | 'resume') =>
    action === 'create'
      ? send('create', {
          operation: 'rewrite',
          title: item.title || '视频复刻',
          caseId: item.id,
          referenceId: item.referenceId,
          sourceAnalysisId: item.appliedAnalysisId,
          inputText: item.analysisText ?? '',
          rewriteDirection: typeof item.rewriteDirection === 'string' ? item.rewriteDirection : '',
          persona: item.persona ?? '',
          rules: item.rules ?? '',
        })
      : send('resume', { id: job!.id });

  // The edited result goes into the rewrite job and the case; a refusal keeps the text.
  const saveResult = async () => {
    if (!job || result === item.rewrittenText) return;
    setError(null);
    try {
      await call('save-result', { id: job.id, text: result });
      await save(item, { rewrittenText: result });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const finished = job?.state === 'rewritten' && !!job.rewrittenText;
  const applied = !!job && item.appliedRewriteId === job.id;
  return (
    <div className="rep-step" data-testid="rep-rewrite">
      <h3>改写方向</h3>
      <CaseText item={item} field="rewriteDirection" label="改写方向" rows={3} save={save} />
      <CaseText item={item} field="persona" label="人设" rows={2} save={save} />
      <CaseText item={item} field="rules" label="改写规则" rows={3} save={save} />
      <JobStatus job={job} testId="rep-rewrite-state" busy="正在改写" />
      {(!job || job.state === 'rewritten') && (
        <button disabled={sending || credits === null || jobRunning(job)} onClick={() => void run('create')}>
          {credits === null ? '文案改写暂不可用' : `${job ? '重新改写' : '开始改写'}（${credits} 积分）`}
        </button>
      )}
      {job && (job.state === 'failed' || job.state === 'interrupted') && (
        <button disabled={sending} onClick={() => void run('resume')}>
          继续改写
        </button>
      )}
      {finished && !applied && (
        <>
          <pre className="rep-text" data-testid="rep-rewrite-text">
            {job.rewrittenText}
          </pre>
          <button
            className="primary"
            onClick={() => {
              setResult(job.rewrittenText!);
              void save(item, { rewrittenText: job.rewrittenText!, appliedRewriteId: job.id, step: 4 });
            }}
          >
            采用改写结果
          </button>
        </>
      )}
      {applied && (
        <label className="field">
          <span>改写结果</span>
          <textarea
            rows={8}
            value={result}
            onChange={(e) => setResult(e.target.value)}
            onBlur={() => void saveResult()}
          />
        </label>
      )}
      {error && (
        <p className="error-text" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}

const DURATIONS = [4, 5, 6, 8, 10, 12];

/** The video made from the case's result: a generate record first, then the canvas generation
 * under that record's job id and turn key. The project's jobs are asked for every 2.5 s while
 * shown; the back end works out each generation's state from its job and output. */
function GenerateStep(props: { item: CaseItem; call: Call; prefs: unknown }) {
  const { item, call } = props;
  const products = useMemo(() => usableProducts(props.prefs), [props.prefs]);
  const [jobs, setJobs] = useState<Job[] | null>(null);
  const [form, setForm] = useState<GenerateForm>(() => ({
    prompt: (typeof item.rewrittenText === 'string' ? item.rewrittenText : '').slice(0, 12000),
    productId: '',
    duration: 5,
    ratio: '9:16',
  }));
  const [busy, setBusy] = useState<string | null>(null);
  // The record whose canvas submission this page has sent and not yet seen answered: until the
  // generation job exists the back end cannot tell it from one that was never sent.
  const [submitting, setSubmitting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const poller = useRef<Poller<Job[]> | null>(null);

  useEffect(() => {
    const p = new Poller<Job[]>(
      () => call<Job[]>('list'),
      2500,
      (v) => setJobs(Array.isArray(v) ? v : []),
      { sameTextNoRedraw: true, onError: (e) => setError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [call]);

  const job = latestGeneration(jobs ?? [], item.id);
  const view = generationView(job);
  const product = products.find((x) => x.id === form.productId) ?? products[0];
  const pending = !!job && submitting === job.id && job.state === 'interrupted';

  const generate = async () => {
    setBusy('正在提交生成');
    setError(null);
    setNotice(null);
    try {
      const record = await call<Job>('create', generateData(item, form, product));
      const thread = await threadCreate({
        id: uuid(),
        projectId: item.projectId,
        title: `视频复刻 · ${item.title?.trim() || '视频复刻'}`,
        origin: 'direct',
      });
      setSubmitting(record.id);
      // Sent once: the call ends with the generation, and its state comes from the job list.
      codexCreateImage(generationArgs(record, item.projectId, thread.id, form))
        .catch((e: unknown) => setError(errorText(e)))
        .finally(() => {
          setSubmitting(null);
          void poller.current?.tick();
        });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      void poller.current?.tick();
    }
  };

  const runAction = async (label: string, action: () => Promise<string | null>) => {
    setBusy(label);
    setError(null);
    setNotice(null);
    try {
      setNotice(await action());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      void poller.current?.tick();
    }
  };

  const importOutput = () =>
    runAction('正在导入素材库', async () => {
      await call('import', { id: job!.id });
      return '视频已导入素材库';
    });

  const exportOutput = () =>
    runAction('正在导出视频', async () => {
      const path = await saveDialog({
        title: '导出视频',
        defaultPath: `${item.title?.trim() || '视频复刻'}.mp4`,
        filters: [{ name: '视频', extensions: ['mp4'] }],
      });
      if (!path) return null;
      await call('export', { id: job!.id, path });
      return `已导出到 ${path}`;
    });

  const src = job?.outputPath ? safeSrc(job.outputPath) : null;
  return (
    <div className="rep-step" data-testid="rep-generate">
      <h3>生成视频</h3>
      {job && (
        <p data-testid="rep-generate-state" data-state={job.state}>
          {pending ? '正在提交生成' : view.label}
          {!pending && view.note ? `：${view.note}` : ''}
        </p>
      )}
      {(view.running || pending) && (
        <div className="bar indeterminate" role="status" aria-label="正在生成视频">
          <div className="bar-fill" />
        </div>
      )}
      {src && (view.canImport || view.canExport) && (
        <video className="rep-video" data-testid="rep-output" src={src} controls muted />
      )}
      {(view.canImport || view.canExport) && (
        <div className="rep-row">
          {view.canImport && (
            <button className="primary" disabled={!!busy} onClick={() => void importOutput()}>
              导入素材库
            </button>
          )}
          {view.canExport && (
            <button disabled={!!busy} onClick={() => void exportOutput()}>
              导出视频…
            </button>
          )}
        </div>
      )}
      {view.canGenerate && !pending && jobs !== null && (
        <div className="rep-generate-form">
          <label className="field">
            <span>视频提示词</span>
            <textarea
              rows={5}
              maxLength={12000}
              value={form.prompt}
              onChange={(e) => setForm({ ...form, prompt: e.target.value })}
            />
          </label>
          <div className="rep-row">
            <label className="field">
              <span>产品</span>
              <select
                value={product?.id ?? ''}
                onChange={(e) => setForm({ ...form, productId: e.target.value })}
                disabled={products.length === 0}
              >
                {products.length === 0 && <option value="">先在偏好设置中添加产品</option>}
                {products.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>时长</span>
              <select value={form.duration} onChange={(e) => setForm({ ...form, duration: Number(e.target.value) })}>
                {DURATIONS.map((d) => (
                  <option key={d} value={d}>
                    {d} 秒
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>画面比例</span>
              <select value={form.ratio} onChange={(e) => setForm({ ...form, ratio: e.target.value })}>
                {RATIOS.map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <button
            className="primary"
            disabled={!!busy || !product || !form.prompt.trim()}
            onClick={() => void generate()}
          >
            {job ? '重新生成视频' : '生成视频'}
          </button>
        </div>
      )}
      {busy && (
        <div className="bar indeterminate" role="status" aria-label={busy}>
          <div className="bar-fill" />
        </div>
      )}
      {notice && <p className="muted">{notice}</p>}
      {error && (
        <p className="error-text" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}

/** The persona, rules and products every new case starts from. A refused save keeps the edit. */
function PreferencesEditor(props: {
  stored: unknown;
  loadError: string | null;
  call: Call;
  onSaved: (p: Preferences) => void;
}) {
  const { call } = props;
  const [draft, setDraft] = useState<Preferences>(() => editablePreferences(props.stored));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  const edit = (change: Partial<Preferences>) => {
    setDraft((d) => ({ ...d, ...change }));
    setSaved(false);
  };
  const editProduct = (i: number, change: Partial<Preferences['products'][number]>) =>
    edit({ products: draft.products.map((x, j) => (j === i ? { ...x, ...change } : x)) });

  const store = async () => {
    setSaving(true);
    setError(null);
    try {
      const reply = await call<Preferences>('save-preferences', draft);
      props.onSaved(reply);
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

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
      {error && (
        <p className="error-text" role="alert" data-testid="rep-prefs-error">
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}
