// The canvas view is stored a moment after it stops changing, and at once when the canvas closes.
import type { CanvasViewInput } from '../ipc/types';

export const VIEW_SAVE_DELAY_MS = 800;

export interface ViewSenders {
  upsert: (v: CanvasViewInput) => Promise<unknown>;
  flush: (v: CanvasViewInput) => Promise<unknown>;
  onError: (e: unknown) => void;
}

export class ViewSaver {
  private pending: CanvasViewInput | null = null;
  private last: CanvasViewInput | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(
    private readonly send: ViewSenders,
    private readonly delay = VIEW_SAVE_DELAY_MS,
  ) {}

  change(v: CanvasViewInput): void {
    if (this.closed) return;
    this.pending = v;
    this.last = v;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      const v = this.pending;
      this.pending = null;
      if (v) this.send.upsert(v).catch(this.send.onError);
    }, this.delay);
  }

  /** Sends the latest view once more (nothing when the view never changed); later changes are dropped. */
  flush(): Promise<unknown> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.closed) return Promise.resolve();
    const v = this.last;
    this.pending = null;
    this.closed = true;
    return v ? this.send.flush(v).catch(this.send.onError) : Promise.resolve();
  }

  /** Whether a change waits to be stored. */
  get dirty(): boolean {
    return this.pending !== null;
  }
}

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 2.4;

export function clampZoom(z: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
}
