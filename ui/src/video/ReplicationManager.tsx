// 视频复刻 of the open project: the cases on the left (asked for every 2.5 s while open), the
// chosen case's four steps on the right. Every call is an action of `video_replication`.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../common/Modal';
import { Poller } from '../common/poller';
import { uuid } from '../common/ids';
import { convertFileSrc } from '../ipc/client';
import { openDialog, videoReplication } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import {
  caseId,
  JOB_STATE,
  jobRunning,
  newCase,
  offered,
  saveData,
  STEPS,
  withLocal,
  type CaseItem,
  type Job,
  type SourceMethod,
} from './replication';
import './video.css';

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
    call('preferences').then(setPrefs, () => setPrefs(null));
    call('capabilities').then(setCapabilities, () => setCapabilities(null));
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

  const create = () => {
    const c = newCase(projectId, caseId(uuid()), prefs);
    setChosen(c.id);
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
          {listError && <p className="error-text">读取复刻任务失败：{listError}</p>}
          {listed === null && !listError && <p className="muted">正在读取…</p>}
          {listed !== null && cases.length === 0 && <p className="muted">还没有复刻任务</p>}
          <ul>
            {cases.map((c) => (
              <li key={c.id}>
                <button
                  className={c.id === chosen ? 'rep-case active' : 'rep-case'}
                  data-testid="rep-case"
                  onClick={() => setChosen(c.id)}
                >
                  <span className="rep-case-title">{c.title || '视频复刻'}</span>
                  <span className="muted small">
                    第 {c.step ?? 1} 步 · {STEPS[(c.step ?? 1) - 1] ?? ''}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </aside>
        <section className="rep-main">
          {error && (
            <p className="error-text" role="alert" data-testid="rep-error">
              {error}
            </p>
          )}
          {current ? (
            <CaseView key={current.id} item={current} call={call} save={save} capabilities={capabilities} />
          ) : (
            <p className="muted">选择左侧的任务，或新建一个复刻任务。</p>
          )}
        </section>
      </div>
    </Modal>
  );
}

type Call = <T>(action: string, data?: unknown) => Promise<T>;

function CaseView(props: {
  item: CaseItem;
  call: Call;
  save: (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;
  capabilities: unknown;
}) {
  const { item, call, save } = props;
  const [title, setTitle] = useState(item.title ?? '');
  const step = item.step ?? 1;
  const saveTitle = () => {
    if (title !== (item.title ?? '')) void save(item, { title });
  };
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
  const method: SourceMethod = item.sourceMethod === 'library' ? 'library' : 'local';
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
      {method === 'local' ? (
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
          {error}
        </p>
      )}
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
      {error && <p className="error-text">{error}</p>}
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
      {media?.error && <p className="error-text">{media.error}</p>}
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
          {error}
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
          {error}
        </p>
      )}
    </div>
  );
}
