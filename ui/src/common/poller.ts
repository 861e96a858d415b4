// Asking the back end again and again while a view is open: one call at a time (a tick that finds
// the last call still out is skipped), and, for lists, no redraw when the reply's text is equal.
export class Poller<T> {
  private timer: ReturnType<typeof setInterval> | null = null;
  private pending = false;
  private live = false;
  private lastText: string | null = null;
  /** Calls made and redraws given, for the figures of the performance run. */
  calls = 0;
  redraws = 0;

  constructor(
    private readonly ask: () => Promise<T>,
    private readonly every: number,
    private readonly onValue: (v: T) => void,
    private readonly options: { sameTextNoRedraw?: boolean; onError?: (e: unknown) => void } = {},
  ) {}

  start(): void {
    if (this.timer) return;
    this.live = true;
    void this.tick();
    this.timer = setInterval(() => void this.tick(), this.every);
  }

  /** Ends the asking; a reply still out is dropped. */
  stop(): void {
    this.live = false;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** Asks now (after a change the user made), unless a call is out. */
  async tick(): Promise<void> {
    if (this.pending || !this.live) return;
    this.pending = true;
    this.calls++;
    try {
      const v = await this.ask();
      if (!this.live) return;
      if (this.options.sameTextNoRedraw) {
        const text = JSON.stringify(v);
        if (text === this.lastText) return;
        this.lastText = text;
      }
      this.redraws++;
      this.onValue(v);
    } catch (e) {
      if (this.live) this.options.onError?.(e);
    } finally {
      this.pending = false;
    }
  }
}
