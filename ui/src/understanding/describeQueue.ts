// Describing assets, one or many: a queue of describe calls, a few at a time, each with its own
// job id so that it can be cancelled alone.
import { Store } from '../common/store';
import { cancelCodexDescribe, codexDescribeAsset, listAnalysesByAsset } from '../ipc/commands';
import { errorText } from '../ipc/transport';

export type DescribeState = 'queued' | 'running' | 'done' | 'failed' | 'cancelled';

export interface DescribeEntry {
  jobId: string;
  assetId: string;
  state: DescribeState;
  error: string | null;
  /** The caption will name a generated picture: naming was handed on after the describe. */
  namingQueued: boolean;
}

export interface DescribeOptions {
  provider: 'codex' | 'quorvelle-cloud';
  instruction: string;
}

export interface DescribePeers {
  describe: (a: { assetId: string; instruction: string | null; provider: string; jobId: string }) => Promise<string>;
  cancel: (jobId: string) => Promise<unknown>;
  /** Whether the asset came from a generation (then the back end names it from the caption). */
  isGenerated: (assetId: string) => Promise<boolean>;
}

export const CANCELLED_MARK = '已取消';
const PARALLEL = 2;

const finished = (s: DescribeState) => s === 'done' || s === 'failed' || s === 'cancelled';

export class DescribeQueue {
  readonly store = new Store<DescribeEntry[]>([]);
  private options = new Map<string, DescribeOptions>();
  private seq = 0;

  constructor(private peers: DescribePeers) {}

  /** Queues the assets; one already waiting or running is not queued twice. */
  add(assetIds: string[], opts: DescribeOptions): void {
    const busy = new Set(
      this.store
        .get()
        .filter((e) => !finished(e.state))
        .map((e) => e.assetId),
    );
    const fresh: DescribeEntry[] = [];
    for (const assetId of assetIds) {
      if (busy.has(assetId)) continue;
      busy.add(assetId);
      const jobId = `describe-${Date.now().toString(36)}-${++this.seq}`;
      this.options.set(jobId, opts);
      fresh.push({ jobId, assetId, state: 'queued', error: null, namingQueued: false });
    }
    if (fresh.length === 0) return;
    this.store.set((l) => [...l.filter((e) => !finished(e.state)), ...fresh]);
    this.pump();
  }

  /** Cancels one entry: a queued one never starts; a running one is asked to stop. */
  cancel(jobId: string): void {
    const e = this.store.get().find((x) => x.jobId === jobId);
    if (!e || finished(e.state)) return;
    if (e.state === 'queued') {
      this.update(jobId, { state: 'cancelled' });
      return;
    }
    this.peers.cancel(jobId).catch(() => {});
  }

  cancelAll(): void {
    for (const e of this.store.get()) this.cancel(e.jobId);
  }

  /** Drops the finished entries from view. */
  clearFinished(): void {
    this.store.set((l) => l.filter((e) => !finished(e.state)));
  }

  private update(jobId: string, change: Partial<DescribeEntry>): void {
    this.store.set((l) => l.map((e) => (e.jobId === jobId ? { ...e, ...change } : e)));
  }

  private pump(): void {
    const list = this.store.get();
    let running = list.filter((e) => e.state === 'running').length;
    for (const e of list) {
      if (running >= PARALLEL) break;
      if (e.state !== 'queued') continue;
      running++;
      this.update(e.jobId, { state: 'running' });
      void this.run(e);
    }
  }

  private async run(e: DescribeEntry): Promise<void> {
    const opts = this.options.get(e.jobId)!;
    try {
      const instruction = opts.instruction.trim();
      await this.peers.describe({
        assetId: e.assetId,
        instruction: instruction || null,
        provider: opts.provider,
        jobId: e.jobId,
      });
      const generated = await this.peers.isGenerated(e.assetId).catch(() => false);
      this.update(e.jobId, { state: 'done', namingQueued: generated });
    } catch (err) {
      const text = errorText(err);
      this.update(
        e.jobId,
        text.includes(CANCELLED_MARK) ? { state: 'cancelled', error: null } : { state: 'failed', error: text },
      );
    } finally {
      this.options.delete(e.jobId);
      this.pump();
    }
  }
}

export interface QueueProgress {
  total: number;
  done: number;
  failed: number;
  cancelled: number;
  active: boolean;
}

export function queueProgress(list: DescribeEntry[]): QueueProgress {
  const count = (s: DescribeState) => list.filter((e) => e.state === s).length;
  return {
    total: list.length,
    done: count('done'),
    failed: count('failed'),
    cancelled: count('cancelled'),
    active: list.some((e) => !finished(e.state)),
  };
}

export const describeQueue = new DescribeQueue({
  describe: codexDescribeAsset,
  cancel: cancelCodexDescribe,
  isGenerated: async (assetId) => (await listAnalysesByAsset(assetId)).some((a) => a.kind === 'generation_meta'),
});
