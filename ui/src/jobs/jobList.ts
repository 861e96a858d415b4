// The job panel's model: the list built from the two job commands, kept current by the
// "codex://chunk" events (also those of jobs another window or the start-up recovery runs).
import { PHASE_TEXT } from '../generation/progress';
import type { GenChunk, GenJobListEntry, RecentGenSession } from '../ipc/types';

export type JobState = 'running' | 'failed' | 'done';

export interface JobTurn {
  prompt: string;
  images: string[];
}

export interface JobItem {
  /** The job the actions act on: the running one when a session has one. */
  id: string;
  sessionKey: string;
  media: string;
  provider: string;
  prompt: string;
  status: string;
  state: JobState;
  error: string | null;
  submitId: string | null;
  turnKey: string | null;
  createdAt: number;
  turns: JobTurn[];
  /** What the remote side is doing, when known ("远端生成中", "远端仍在排队…"). */
  remote: string | null;
  /** Streamed provider text of a running job. */
  streamed: string;
  /** Finished rows of the store (the back end can dismiss them). */
  finished: boolean;
}

export const GENERIC_FAILURE = '生成失败';
// The words of the prompt cards, so that a job reads the same in both places.
export const RUNNING = PHASE_TEXT.running;
export const QUERYING = PHASE_TEXT.querying;
// A long stream keeps its tail only: the panel shows the last lines.
const STREAM_KEEP = 2000;

const failedStatus = (s: string) => s === 'failed' || s === 'cancelled';

/** What both lists tell the same way; the caller adds how far the job got. */
function common(j: GenJobListEntry | RecentGenSession) {
  return {
    id: j.id,
    sessionKey: j.session_id ?? j.id,
    media: j.media,
    provider: j.provider,
    prompt: j.prompt,
    status: j.status,
    submitId: j.submit_id,
    turnKey: j.turn_key,
    createdAt: j.created_at,
    streamed: '',
  };
}

function fromRecent(r: RecentGenSession): JobItem {
  const failed = failedStatus(r.status);
  const turns: JobTurn[] =
    r.turns && r.turns.length > 0
      ? r.turns.map((t) => ({ prompt: t.prompt, images: t.images ?? [] }))
      : [{ prompt: r.prompt, images: [] }];
  return {
    ...common(r),
    state: failed ? 'failed' : 'done',
    error: failed ? r.error || GENERIC_FAILURE : null,
    turns,
    remote: null,
    finished: true,
  };
}

function fromActive(j: GenJobListEntry): JobItem {
  const state: JobState = j.running ? 'running' : failedStatus(j.status) ? 'failed' : 'done';
  return {
    ...common(j),
    state,
    error: state === 'failed' ? GENERIC_FAILURE : null,
    turns: [{ prompt: j.prompt, images: [] }],
    // Remote once the engine took it, as the cards tell it.
    remote: j.running && (j.status === 'querying' || j.submit_id) ? QUERYING : null,
    finished: false,
  };
}

/**
 * Active jobs (oldest first) then recent sessions (newest first). An active job of a session
 * that the recent list already shows becomes that session's running turn, not a second entry.
 */
export function buildJobList(active: GenJobListEntry[], recent: RecentGenSession[]): JobItem[] {
  const sessions = recent.map(fromRecent);
  const bySession = new Map<string, number>();
  recent.forEach((r, i) => r.session_id && bySession.set(r.session_id, i));
  const own: JobItem[] = [];
  for (const j of active) {
    const at = j.session_id ? bySession.get(j.session_id) : undefined;
    if (at === undefined) {
      own.push(fromActive(j));
      continue;
    }
    const s = sessions[at];
    const a = fromActive(j);
    sessions[at] = {
      ...s,
      id: a.id,
      status: a.status,
      state: a.state,
      error: a.error,
      submitId: a.submitId,
      turnKey: a.turnKey,
      remote: a.remote,
      finished: false,
      turns: [...s.turns, { prompt: j.prompt, images: [] }],
    };
  }
  return [...own, ...sessions];
}

function withNewestTurn(item: JobItem, change: (t: JobTurn) => JobTurn): JobTurn[] {
  const turns = item.turns.length > 0 ? item.turns : [{ prompt: item.prompt, images: [] }];
  return [...turns.slice(0, -1), change(turns[turns.length - 1])];
}

function revived(c: Extract<GenChunk, { kind: 'recover_started' }>, prev: JobItem | undefined): JobItem {
  const base: JobItem = prev ?? {
    id: c.job_id,
    sessionKey: c.job_id,
    media: c.media ?? 'image',
    provider: c.provider ?? '',
    prompt: c.prompt ?? '',
    status: 'querying',
    state: 'running',
    error: null,
    submitId: null,
    turnKey: null,
    createdAt: Math.floor(Date.now() / 1000),
    turns: [{ prompt: c.prompt ?? '', images: [] }],
    remote: null,
    streamed: '',
    finished: false,
  };
  return {
    ...base,
    media: c.media ?? base.media,
    provider: c.provider ?? base.provider,
    submitId: c.submit_id ?? base.submitId,
    turnKey: c.turn_key ?? base.turnKey,
    status: 'querying',
    state: 'running',
    error: null,
    remote: QUERYING,
    finished: false,
  };
}

/** The list after one chunk; the same array when the chunk changes nothing shown. */
export function applyChunk(items: JobItem[], c: GenChunk): JobItem[] {
  const at = items.findIndex((i) => i.id === c.job_id);
  if (c.kind === 'recover_started') {
    if (at < 0) return [revived(c, undefined), ...items];
    return items.map((it, i) => (i === at ? revived(c, it) : it));
  }
  if (at < 0) return items;
  const it = items[at];
  let next: JobItem;
  switch (c.kind) {
    case 'started':
      next = { ...it, state: 'running', media: c.media ?? it.media };
      break;
    case 'delta':
      next = { ...it, streamed: (it.streamed + c.text).slice(-STREAM_KEEP) };
      break;
    case 'submit':
      next = { ...it, submitId: c.submit_id, remote: it.state === 'running' ? QUERYING : it.remote };
      break;
    case 'recover_polling':
      next = { ...it, remote: c.message ? `远端仍在排队：${c.message}` : '远端仍在排队…' };
      break;
    case 'done':
      next = {
        ...it,
        state: 'done',
        status: 'done',
        provider: c.provider || it.provider,
        remote: null,
        error: null,
        finished: true,
        turns: withNewestTurn(it, (t) => ({ ...t, images: [...t.images, ...(c.images ?? [])] })),
      };
      break;
    case 'error':
      next = { ...it, state: 'failed', status: 'failed', error: c.message, remote: null, finished: true };
      break;
    default:
      return items;
  }
  return items.map((x, i) => (i === at ? next : x));
}

/** Whether a chunk may change what the back end lists (a job appeared or ended). */
export function chunkEndsOrStarts(items: JobItem[], c: GenChunk): boolean {
  if (c.kind === 'done' || c.kind === 'error' || c.kind === 'recover_started') return true;
  return c.kind === 'started' && !items.some((i) => i.id === c.job_id);
}

export const isCloudProvider = (p: string) => p.startsWith('quorvelle-cloud');

/** The actions the panel offers on one entry. */
export function jobActions(it: JobItem) {
  const retrievable = it.state === 'failed' && it.media === 'video';
  return {
    cancel: it.state === 'running',
    dismiss: it.finished && it.state !== 'running',
    recoverCloudVideo: retrievable && isCloudProvider(it.provider) && !!it.turnKey,
    retrieveJimengVideo: retrievable && it.provider === 'jimeng' && !!it.submitId,
    dreaminaDiagnostics: it.provider === 'jimeng' && !!it.submitId,
  };
}

/** The prompt of the newest turn, which the Dreamina retrieval shows for the task. */
export const lastPrompt = (it: JobItem) => it.turns[it.turns.length - 1]?.prompt || it.prompt;

export interface JobSections {
  running: JobItem[];
  failed: JobItem[];
  done: JobItem[];
}

export function sectionJobs(items: JobItem[]): JobSections {
  const out: JobSections = { running: [], failed: [], done: [] };
  for (const it of items) out[it.state].push(it);
  return out;
}
