// The live state of generation jobs as the page sees it, folded from the back end's events: the
// "codex://chunk" stream, the canvas status changes, the outcome of the page's own calls, and the
// job list read again after a reload. Nothing here is the record: a reload rebuilds it from the
// job list and the canvas snapshot.
import { list, obj, str } from '../common/payload';
import type { GenJobListEntry } from '../ipc/types';

export type JobPhase = 'starting' | 'running' | 'querying' | 'done' | 'failed' | 'cancelled';

export interface JobView {
  jobId: string;
  turnKey: string | null;
  projectId: string | null;
  threadId: string | null;
  phase: JobPhase;
  /** The streamed provider text, its newest part. */
  text: string;
  submitId: string | null;
  /** Why a re-attached job is still waiting remotely. */
  waiting: string | null;
  error: string | null;
  images: string[];
  provider: string | null;
  sessionId: string | null;
  media: string | null;
  references: string[];
  referenceNodeIds: (string | null)[];
  ratio: string | null;
  appliedPrompt: string | null;
  /** When the run began (milliseconds since the epoch), as far as the page knows. */
  startedAt: number | null;
}

export type { GenJobListEntry };

export type JobsState = ReadonlyMap<string, JobView>;

export type JobAction =
  | {
      type: 'submitted';
      jobId: string;
      turnKey: string;
      projectId: string | null;
      threadId: string | null;
      provider: string;
      media: string;
    }
  | { type: 'chunk'; payload: unknown }
  | { type: 'changed'; payload: unknown }
  | { type: 'resolved'; jobId: string }
  | { type: 'rejected'; jobId: string; text: string; kind: string | null }
  | { type: 'listed'; entries: GenJobListEntry[] };

const MAX_TEXT = 4000;

const ACTIVE: JobPhase[] = ['starting', 'running', 'querying'];
export const isActivePhase = (p: JobPhase | null | undefined): boolean => !!p && ACTIVE.includes(p);
export const isActive = (v: JobView | undefined): boolean => isActivePhase(v?.phase);

function blank(jobId: string): JobView {
  return {
    jobId,
    turnKey: null,
    projectId: null,
    threadId: null,
    phase: 'running',
    text: '',
    submitId: null,
    waiting: null,
    error: null,
    images: [],
    provider: null,
    sessionId: null,
    media: null,
    references: [],
    referenceNodeIds: [],
    ratio: null,
    appliedPrompt: null,
    startedAt: null,
  };
}

const texts = (v: unknown): string[] => list(v).filter((x): x is string => typeof x === 'string');
const nodeIds = (v: unknown): (string | null)[] => list(v).map((x) => (typeof x === 'string' ? x : null));
const has = (p: Record<string, unknown>, key: string) => Object.prototype.hasOwnProperty.call(p, key);

/** The status words of the back end (job rows and prompt cards) as phases. */
export function phaseOf(status: string | null | undefined): JobPhase | null {
  switch (status) {
    case 'queued':
    case 'submitting':
    case 'running':
    case 'downloading':
    case 'ingesting':
      return 'running';
    case 'querying':
      return 'querying';
    case 'done':
      return 'done';
    case 'failed':
      return 'failed';
    case 'cancelled':
    case 'cancelled_local':
      return 'cancelled';
    default:
      return null;
  }
}

function applyChunk(state: JobsState, payload: unknown): JobsState {
  const p = obj(payload);
  const jobId = str(p?.job_id);
  if (!p || !jobId) return state;
  const was = state.get(jobId);
  // A job this page did not start (another window, recovery at start-up) still gets a view.
  let v: JobView = was ?? blank(jobId);
  switch (str(p.kind)) {
    case 'started':
      v = {
        ...v,
        // A run of the same job that ended before starts its own clock.
        startedAt: isActive(v) && v.startedAt !== null ? v.startedAt : Date.now(),
        phase: 'running',
        error: null,
        text: '',
        images: [],
        references: has(p, 'references') ? texts(p.references) : v.references,
        referenceNodeIds: has(p, 'reference_node_ids') ? nodeIds(p.reference_node_ids) : v.referenceNodeIds,
        ratio: has(p, 'ratio') ? str(p.ratio) : v.ratio,
        appliedPrompt: has(p, 'applied_prompt') ? str(p.applied_prompt) : v.appliedPrompt,
        media: str(p.media) ?? v.media,
      };
      break;
    case 'delta': {
      const text = v.text + (str(p.text) ?? '');
      v = { ...v, text: text.length > MAX_TEXT ? text.slice(-MAX_TEXT) : text };
      break;
    }
    case 'submit':
      v = { ...v, submitId: str(p.submit_id) ?? v.submitId, phase: isActive(v) ? 'querying' : v.phase };
      break;
    case 'recover_started':
      v = {
        ...v,
        phase: 'querying',
        error: null,
        submitId: str(p.submit_id) ?? v.submitId,
        provider: str(p.provider) ?? v.provider,
        media: str(p.media) ?? v.media,
        projectId: str(p.project_id) ?? v.projectId,
        threadId: str(p.thread_id) ?? str(p.creative_session_id) ?? v.threadId,
        turnKey: str(p.turn_key) ?? v.turnKey,
        ratio: has(p, 'ratio') ? str(p.ratio) : v.ratio,
        references: has(p, 'references') ? texts(p.references) : v.references,
      };
      break;
    case 'recover_polling': {
      const message = str(p.message);
      v = { ...v, phase: 'querying', waiting: message ? `远端仍在排队：${message}` : '远端仍在排队…' };
      break;
    }
    case 'done':
      v = {
        ...v,
        phase: 'done',
        waiting: null,
        images: [...v.images, ...texts(p.images)],
        provider: str(p.provider) ?? v.provider,
        sessionId: str(p.session_id) ?? v.sessionId,
      };
      break;
    case 'error':
      // A cancel already settled the job; the run's own last word does not revive it as failed.
      if (v.phase === 'cancelled') return state;
      v = { ...v, phase: 'failed', waiting: null, error: str(p.message) ?? '生成失败' };
      break;
    default:
      return state;
  }
  return put(state, v);
}

function put(state: JobsState, v: JobView): JobsState {
  const next = new Map(state);
  next.set(v.jobId, v);
  return next;
}

function applyChanged(state: JobsState, payload: unknown): JobsState {
  const p = obj(payload);
  const jobId = str(p?.jobId);
  if (!p || !jobId) return state;
  let v = state.get(jobId) ?? blank(jobId);
  const turnKey = str(p.turnKey);
  const phase = phaseOf(str(p.status)) ?? v.phase;
  if (v.turnKey && turnKey && turnKey !== v.turnKey) {
    // Another turn of the same job: a new one starting takes over, an older one's end is stale.
    if (phase !== 'running') return state;
    v = { ...blank(jobId), provider: v.provider };
  }
  return put(state, {
    ...v,
    turnKey: turnKey ?? v.turnKey,
    projectId: str(p.projectId) ?? v.projectId,
    threadId: str(p.threadId) ?? v.threadId,
    // "running" from the canvas never undoes the remote state the submit already showed.
    phase: phase === 'running' && v.phase === 'querying' ? 'querying' : phase,
  });
}

export function reduceJobs(state: JobsState, a: JobAction): JobsState {
  switch (a.type) {
    case 'submitted':
      return put(state, {
        ...blank(a.jobId),
        phase: 'starting',
        turnKey: a.turnKey,
        projectId: a.projectId,
        threadId: a.threadId,
        provider: a.provider,
        media: a.media,
        startedAt: Date.now(),
      });
    case 'chunk':
      return applyChunk(state, a.payload);
    case 'changed':
      return applyChanged(state, a.payload);
    case 'resolved': {
      const v = state.get(a.jobId);
      return v && v.phase !== 'done' ? put(state, { ...v, phase: 'done', waiting: null }) : state;
    }
    case 'rejected': {
      const v = state.get(a.jobId) ?? blank(a.jobId);
      // The back end names a cancel as such; its words are only for showing.
      if (a.kind === 'cancelled' || v.phase === 'cancelled')
        return put(state, { ...v, phase: 'cancelled', waiting: null });
      return put(state, { ...v, phase: 'failed', waiting: null, error: a.text });
    }
    case 'listed': {
      let next = state;
      for (const e of a.entries) {
        if (!e.running) continue;
        const v = next.get(e.id) ?? blank(e.id);
        if (isActive(v) && v.turnKey && e.turn_key && v.turnKey !== e.turn_key) continue;
        next = put(next, {
          ...v,
          phase: phaseOf(e.status) === 'querying' || e.submit_id ? 'querying' : 'running',
          startedAt: v.startedAt ?? e.created_at * 1000,
          turnKey: e.turn_key ?? v.turnKey,
          projectId: e.project_id ?? v.projectId,
          threadId: e.thread_id ?? e.creative_session_id ?? v.threadId,
          provider: e.provider,
          media: e.media,
          submitId: e.submit_id ?? v.submitId,
          sessionId: e.session_id ?? v.sessionId,
          ratio: e.ratio,
          appliedPrompt: e.applied_prompt,
          references: e.references,
          referenceNodeIds: e.reference_node_ids,
        });
      }
      return next;
    }
  }
}

/** The jobs still running, whose events the page must hear. */
export function activeJobIds(state: JobsState): string[] {
  return [...state.values()].filter(isActive).map((v) => v.jobId);
}

/** What a card shows of a job's live state: the phase's words, then the freshest detail. */
export const PHASE_TEXT: Record<JobPhase, string> = {
  starting: '正在提交',
  running: '生成中',
  querying: '远端生成中',
  done: '已完成',
  failed: '失败',
  cancelled: '已取消',
};
