// Answers about outside files, asked for only while their tile is in view: a tile that leaves the
// view before its request was sent drops it, so a fast scroll to the end sends almost nothing for
// the tiles it passed. At most `parallel` requests are out at once, newest wishes first; answers
// are kept per file state, and a failed one can be asked again.
export type InViewAnswer<V> = V | { error: string };
type Listener<V> = (a: InViewAnswer<V>) => void;

interface Waiting<V> {
  key: string;
  path: string;
  listeners: Set<Listener<V>>;
}

export class InViewQueue<V extends object> {
  private readonly done = new Map<string, InViewAnswer<V>>();
  private readonly waiting = new Map<string, Waiting<V>>();
  private readonly running = new Map<string, Set<Listener<V>>>();
  private readonly watchers = new Set<() => void>();
  private changes = 0;
  /** Figures for the performance runs: requests sent, wishes dropped unsent, the most out at once. */
  sent = 0;
  dropped = 0;
  mostInFlight = 0;

  constructor(
    private readonly fetch: (path: string) => Promise<V>,
    private readonly parallel: number,
  ) {}

  /** What is known for a file state already, without asking. */
  known(key: string): InViewAnswer<V> | undefined {
    return this.done.get(key);
  }

  /** Asks about `path` in the state `key`; the returned function withdraws the wish. */
  want(key: string, path: string, listener: Listener<V>): () => void {
    const known = this.done.get(key);
    if (known) {
      listener(known);
      return () => {};
    }
    const out = this.running.get(key);
    if (out) {
      out.add(listener);
      return () => out.delete(listener);
    }
    let w = this.waiting.get(key);
    if (!w) {
      w = { key, path, listeners: new Set() };
      this.waiting.set(key, w);
    }
    w.listeners.add(listener);
    const mine = w;
    this.pump();
    return () => {
      mine.listeners.delete(listener);
      if (mine.listeners.size === 0 && this.waiting.get(key) === mine) {
        this.waiting.delete(key);
        this.dropped++;
      }
    };
  }

  /** Forgets a failure so that the next wish asks again. */
  forget(key: string): void {
    if (this.done.has(key) && 'error' in this.done.get(key)!) this.done.delete(key);
  }

  /** Forgets every answer (the files may have changed). */
  clear(): void {
    this.done.clear();
    this.changed();
  }

  /** Called whenever an answer arrives; for views that filter by what is known. */
  subscribe = (fn: () => void): (() => void) => {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  };

  version = (): number => this.changes;

  private changed(): void {
    this.changes++;
    for (const fn of this.watchers) fn();
  }

  private pump(): void {
    // Newest wishes first: they are the tiles the user is looking at now.
    while (this.running.size < this.parallel && this.waiting.size > 0) {
      const keys = [...this.waiting.keys()];
      const w = this.waiting.get(keys[keys.length - 1])!;
      this.waiting.delete(w.key);
      this.running.set(w.key, w.listeners);
      this.sent++;
      this.mostInFlight = Math.max(this.mostInFlight, this.running.size);
      this.fetch(w.path).then(
        (value) => this.finish(w.key, value),
        (e: unknown) => this.finish(w.key, { error: e instanceof Error ? e.message : String(e) }),
      );
    }
  }

  private finish(key: string, answer: InViewAnswer<V>): void {
    const listeners = this.running.get(key);
    this.running.delete(key);
    this.done.set(key, answer);
    for (const l of listeners ?? []) l(answer);
    this.changed();
    this.pump();
  }
}
