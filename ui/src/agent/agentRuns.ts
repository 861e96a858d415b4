// The page's copy of the cloud agent runs: listed once when the window opens, live runs refreshed
// by the poller, and the work the page does by itself for a run: its local task (one call at a
// time per run and call id), the ingest of an accepted result (one at a time per run), and the
// decisions of the automatic mode. Nothing here holds a signed address or a token: the runs are
// the back end's records, and pictures are shown by their local path.
import { Store } from '../common/store';
import type { Asset, CloudAgentRun } from '../ipc/types';
import { pendingLocalTask, runOffers } from './offers';
import { ingestFingerprint, needsIngest, POLL_MS, RunPoller } from './runModel';

export interface AgentRunsDeps {
  list: () => Promise<CloudAgentRun[]>;
  get: (runId: string) => Promise<CloudAgentRun>;
  executeLocalTask: (runId: string) => Promise<CloudAgentRun>;
  ingest: (runId: string) => Promise<Asset[]>;
  approve: (runId: string, approvalId: string) => Promise<CloudAgentRun>;
  accept: (runId: string) => Promise<CloudAgentRun>;
  /** A message for the person (the ingest's result, a failed automatic step). */
  notify: (text: string, kind: 'info' | 'error') => void;
  /** A failure only worth the console (a poll that will be asked again). */
  log: (what: string, e: unknown) => void;
  errorText: (e: unknown) => string;
  /** The library gained pictures. */
  assetsAdded?: () => void;
}

/** A local task that failed: shown on the card until the task goes away or a later call succeeds. */
export interface LocalFailure {
  callId: string;
  text: string;
}

export interface AgentRunsState {
  runs: Map<string, CloudAgentRun>;
  /** Runs whose local task is being made right now, with its call id. */
  localBusy: Map<string, string>;
  localFailed: Map<string, LocalFailure>;
  ingesting: Set<string>;
  ingestFailed: Map<string, string>;
  /** The assets each run's ingest in this window answered, for the workflow step that waits on it. */
  ingested: Map<string, Asset[]>;
  /** Runs in automatic mode: the page approves and accepts for them. Off unless chosen. */
  auto: Set<string>;
}

const emptyState = (): AgentRunsState => ({
  runs: new Map(),
  localBusy: new Map(),
  localFailed: new Map(),
  ingesting: new Set(),
  ingestFailed: new Map(),
  ingested: new Map(),
  auto: new Set(),
});

const newest = (a: CloudAgentRun, b: CloudAgentRun) => b.createdAt - a.createdAt || (a.runId < b.runId ? 1 : -1);

export class AgentRuns {
  readonly state = new Store<AgentRunsState>(emptyState());
  private listed: Promise<void> | null = null;
  private poller: RunPoller;
  private timer: ReturnType<typeof setInterval> | null = null;
  // The fingerprint each run was last ingested for: a failed ingest is not tried again for the
  // same result until the person asks.
  private ingestTried = new Map<string, string | null>();
  // Automatic decisions already sent, so a slow service is not asked twice.
  private autoSent = new Set<string>();

  constructor(
    private deps: AgentRunsDeps,
    private clock: () => number = Date.now,
  ) {
    this.poller = new RunPoller(
      (id) => deps.get(id),
      (run) => this.put(run),
      (id, e) => deps.log(`刷新 Agent Run ${id} 失败`, e),
    );
  }

  /** Reads the stored runs once per window; later calls wait for the same reading. */
  load(): Promise<void> {
    this.listed ??= this.deps.list().then(
      (runs) => {
        for (const r of runs) this.put(r);
      },
      (e) => {
        this.listed = null;
        this.deps.log('读取 Agent Run 列表失败', e);
      },
    );
    return this.listed;
  }

  /** Starts the clock of the poller; it asks only for live runs, each at most once per interval. */
  start(step = POLL_MS / 5): void {
    if (this.timer) return;
    this.timer = setInterval(() => void this.tick(), step);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  tick(): Promise<void[]> {
    return Promise.all(this.poller.tick([...this.state.get().runs.values()], this.clock()));
  }

  runsOfThread(threadId: string): CloudAgentRun[] {
    return [...this.state.get().runs.values()].filter((r) => r.threadId === threadId).sort(newest);
  }

  /** A run as the back end last answered it; then what the page does for it by itself. */
  put(run: CloudAgentRun): void {
    this.state.set((s) => {
      const runs = new Map(s.runs);
      runs.set(run.runId, run);
      // A failure belongs to its task: a new task, or none, clears it.
      const failed = s.localFailed.get(run.runId);
      const task = pendingLocalTask(run);
      let localFailed = s.localFailed;
      if (failed && task?.callId !== failed.callId) {
        localFailed = new Map(s.localFailed);
        localFailed.delete(run.runId);
      }
      return { ...s, runs, localFailed };
    });
    this.runLocalTask(run);
    this.ingestIfDue(run);
    this.decideAutomatically(run);
  }

  setAuto(runId: string, on: boolean): void {
    this.state.set((s) => {
      const auto = new Set(s.auto);
      if (on) auto.add(runId);
      else auto.delete(runId);
      return { ...s, auto };
    });
    const run = this.state.get().runs.get(runId);
    if (on && run) this.decideAutomatically(run);
  }

  /** The person asks for the ingest again after a failure. */
  retryIngest(runId: string): void {
    this.ingestTried.delete(runId);
    this.patch((s) => {
      const ingestFailed = new Map(s.ingestFailed);
      ingestFailed.delete(runId);
      return { ...s, ingestFailed };
    });
    const run = this.state.get().runs.get(runId);
    if (run) this.ingestIfDue(run);
  }

  private patch(fn: (s: AgentRunsState) => AgentRunsState): void {
    this.state.set(fn);
  }

  private runLocalTask(run: CloudAgentRun): void {
    const task = pendingLocalTask(run);
    if (!task || this.state.get().localBusy.has(run.runId)) return;
    const { runId } = run;
    this.patch((s) => ({ ...s, localBusy: new Map(s.localBusy).set(runId, task.callId) }));
    this.deps.executeLocalTask(runId).then(
      (next) => {
        this.patch((s) => {
          const localBusy = new Map(s.localBusy);
          localBusy.delete(runId);
          const localFailed = new Map(s.localFailed);
          localFailed.delete(runId);
          return { ...s, localBusy, localFailed };
        });
        // The reply is the run after the task; a task still pending waits for the next poll.
        this.putWithoutTask(next);
      },
      (e: unknown) => {
        this.deps.log(`Agent 本机生成失败（${runId}）`, e);
        this.patch((s) => {
          const localBusy = new Map(s.localBusy);
          localBusy.delete(runId);
          const localFailed = new Map(s.localFailed).set(runId, { callId: task.callId, text: this.deps.errorText(e) });
          return { ...s, localBusy, localFailed };
        });
      },
    );
  }

  // The reply of a local task: stored, and the rest of the page's work done, but the task itself
  // is asked again only by a later poll.
  private putWithoutTask(run: CloudAgentRun): void {
    this.state.set((s) => ({ ...s, runs: new Map(s.runs).set(run.runId, run) }));
    this.ingestIfDue(run);
    this.decideAutomatically(run);
  }

  private ingestIfDue(run: CloudAgentRun): void {
    const { runId } = run;
    if (!needsIngest(run) || this.state.get().ingesting.has(runId)) return;
    const fingerprint = ingestFingerprint(run);
    if (this.ingestTried.has(runId) && this.ingestTried.get(runId) === fingerprint) return;
    this.ingestTried.set(runId, fingerprint);
    this.patch((s) => ({ ...s, ingesting: new Set(s.ingesting).add(runId) }));
    const done = () =>
      this.patch((s) => {
        const ingesting = new Set(s.ingesting);
        ingesting.delete(runId);
        return { ...s, ingesting };
      });
    this.deps
      .ingest(runId)
      .then(async (assets) => {
        this.deps.assetsAdded?.();
        this.patch((s) => ({ ...s, ingested: new Map(s.ingested).set(runId, assets) }));
        const fresh = await this.deps.get(runId).catch((e: unknown) => {
          this.deps.log(`刷新 Agent Run ${runId} 失败`, e);
          return null;
        });
        done();
        if (fresh) this.put(fresh);
        this.deps.notify(`Agent 生成完成，${assets.length} 张产物已加入素材库`, 'info');
      })
      .catch((e: unknown) => {
        done();
        this.patch((s) => ({ ...s, ingestFailed: new Map(s.ingestFailed).set(runId, this.deps.errorText(e)) }));
        this.deps.notify(`Agent 产物入库失败：${this.deps.errorText(e)}`, 'error');
      });
  }

  private decideAutomatically(run: CloudAgentRun): void {
    if (!this.state.get().auto.has(run.runId)) return;
    const offers = runOffers(run);
    let key: string | null = null;
    let send: (() => Promise<CloudAgentRun>) | null = null;
    if (offers.approval) {
      const approvalId = offers.approval.id;
      key = `approve:${run.runId}:${approvalId}`;
      send = () => this.deps.approve(run.runId, approvalId);
    } else if (offers.feedback) {
      key = `accept:${run.runId}`;
      send = () => this.deps.accept(run.runId);
    }
    if (!key || !send || this.autoSent.has(key)) return;
    this.autoSent.add(key);
    send().then(
      (next) => this.put(next),
      (e: unknown) => this.deps.notify(`自动处理 Agent 失败：${this.deps.errorText(e)}`, 'error'),
    );
  }
}
