// One watcher per open canvas: it hears the canvas status changes all along, and the progress
// stream only while a job it knows of is running, so the stream is dropped when the last job
// ends. Bursts of progress are folded once per frame.
import { Store } from '../common/store';
import type { EventHandler, Unlisten } from '../ipc/transport';
import { activeJobIds, reduceJobs, type JobAction, type JobsState } from './progress';

export interface WatchDeps {
  onChunk: (h: EventHandler<unknown>) => Promise<Unlisten>;
  onCreativeChanged: (h: EventHandler<unknown>) => Promise<Unlisten>;
  /** Runs `fn` before the next frame; tests run it at once. */
  schedule?: (fn: () => void) => void;
  /** A card status changed on the canvas of this project (the canvas reads its cards again). */
  onCanvasChanged?: (projectId: string) => void;
}

const nextFrame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16);

export class GenerationWatch {
  readonly jobs = new Store<JobsState>(new Map());
  private queue: JobAction[] = [];
  private scheduled = false;
  private chunks: Promise<Unlisten> | null = null;
  private creative: Promise<Unlisten> | null = null;
  private closed = false;

  constructor(private deps: WatchDeps) {}

  start(): Promise<void> {
    this.closed = false;
    this.creative ??= this.deps.onCreativeChanged((m) => {
      const p = m.payload as { projectId?: unknown } | null;
      this.dispatch({ type: 'changed', payload: m.payload });
      if (p && typeof p.projectId === 'string') this.deps.onCanvasChanged?.(p.projectId);
    });
    return this.creative.then(() => undefined);
  }

  /** Applies an action now; progress chunks wait for the next frame, together. */
  dispatch(a: JobAction): void {
    if (this.closed) return;
    if (a.type === 'chunk') {
      this.queue.push(a);
      if (!this.scheduled) {
        this.scheduled = true;
        (this.deps.schedule ?? nextFrame)(() => this.flush());
      }
      return;
    }
    this.flush();
    this.jobs.set((s) => reduceJobs(s, a));
    void this.sync();
  }

  private flush(): void {
    this.scheduled = false;
    if (this.queue.length === 0) return;
    const batch = this.queue;
    this.queue = [];
    this.jobs.set((s) => batch.reduce(reduceJobs, s));
    void this.sync();
  }

  /** Listens to the progress stream while a job runs; resolves once listening matches that. */
  sync(): Promise<void> {
    const active = activeJobIds(this.jobs.get()).length > 0;
    if (active && !this.chunks && !this.closed) {
      this.chunks = this.deps.onChunk((m) => this.dispatch({ type: 'chunk', payload: m.payload }));
      this.chunks.catch(() => (this.chunks = null));
    } else if (!active && this.chunks) {
      const off = this.chunks;
      this.chunks = null;
      void off.then((f) => f()).catch(() => {});
    }
    return (this.chunks ?? Promise.resolve()).then(() => undefined);
  }

  get listening(): boolean {
    return this.chunks !== null;
  }

  stop(): void {
    this.closed = true;
    for (const p of [this.chunks, this.creative]) void p?.then((f) => f()).catch(() => {});
    this.chunks = null;
    this.creative = null;
  }
}
