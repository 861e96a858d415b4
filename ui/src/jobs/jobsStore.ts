// The job list, the Dreamina orphans and the naming count, shared by the panel and its button.
// Listening starts once for the page, so events that arrive while the panel is closed count.
import { Store } from '../common/store';
import { listGenJobs, onAutoActive, onGenChunk, onJimengOrphans, recentGenSessions } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { DreaminaOrphan } from '../ipc/types';
import { namingActive } from '../understanding/naming';
import { applyChunk, buildJobList, chunkEndsOrStarts, type JobItem } from './jobList';

export interface JobsState {
  items: JobItem[];
  loaded: boolean;
  error: string | null;
}

export const jobsStore = new Store<JobsState>({ items: [], loaded: false, error: null });
export const orphansStore = new Store<DreaminaOrphan[]>([]);

let loading: Promise<void> | null = null;
let again = false;

/** Reads both lists; a failing recent list counts as empty, a failing job list is shown. */
export function reloadJobs(): Promise<void> {
  if (loading) {
    again = true;
    return loading;
  }
  loading = (async () => {
    const [active, recent] = await Promise.allSettled([listGenJobs(), recentGenSessions(30)]);
    if (active.status === 'rejected') {
      jobsStore.set((s) => ({ ...s, loaded: true, error: errorText(active.reason) }));
      return;
    }
    const sessions = recent.status === 'fulfilled' ? recent.value : [];
    jobsStore.set({ items: buildJobList(active.value, sessions), loaded: true, error: null });
  })().finally(() => {
    loading = null;
    if (again) {
      again = false;
      void reloadJobs();
    }
  });
  return loading;
}

let reloadTimer: ReturnType<typeof setTimeout> | null = null;
function reloadSoon() {
  if (reloadTimer) return;
  reloadTimer = setTimeout(() => {
    reloadTimer = null;
    void reloadJobs();
  }, 300);
}

let started: Promise<() => void> | null = null;

/** Subscribes the page to the job events once; the returned promise yields the unsubscribe. */
export function startJobEvents(): Promise<() => void> {
  started ??= (async () => {
    const offs = await Promise.all([
      onGenChunk((m) => {
        const c = m.payload;
        if (!c || typeof c.job_id !== 'string') return;
        const before = jobsStore.get().items;
        if (chunkEndsOrStarts(before, c)) reloadSoon();
        const after = applyChunk(before, c);
        if (after !== before) jobsStore.set((s) => ({ ...s, items: after }));
      }),
      onJimengOrphans((m) => orphansStore.set(Array.isArray(m.payload) ? m.payload : [])),
      onAutoActive((m) => namingActive.set(typeof m.payload === 'number' ? m.payload : 0)),
    ]);
    return () => offs.forEach((f) => f());
  })();
  return started;
}

/** For tests: forget the listeners and the lists. */
export function resetJobsForTest(): void {
  started = null;
  loading = null;
  again = false;
  jobsStore.set({ items: [], loaded: false, error: null });
  orphansStore.set([]);
  namingActive.set(0);
}
