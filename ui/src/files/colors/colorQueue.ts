// Colours of outside files, asked for only while their tile is in view: at most two requests are
// out at once (the back end runs two colour jobs at a time), and a tile that leaves the view before
// its request was sent drops it. Answers are kept per file state; a failed one can be asked again.
export type ColorAnswer = { buckets: string[] } | { error: string };
type Listener = (a: ColorAnswer) => void;

interface Waiting {
  key: string;
  path: string;
  listeners: Set<Listener>;
}

export class ColorQueue {
  private readonly done = new Map<string, ColorAnswer>();
  private readonly waiting = new Map<string, Waiting>();
  private readonly running = new Map<string, Set<Listener>>();
  private readonly watchers = new Set<() => void>();
  private changes = 0;
  /** Figures for the performance run: requests sent, wishes dropped unsent, the most out at once. */
  sent = 0;
  dropped = 0;
  mostInFlight = 0;

  constructor(
    private readonly fetch: (path: string) => Promise<string[]>,
    private readonly parallel = 2,
  ) {}

  known(key: string): ColorAnswer | undefined {
    return this.done.get(key);
  }

  /** Asks for the colours of `path` in the state `key`; the returned function withdraws the wish. */
  want(key: string, path: string, listener: Listener): () => void {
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

  /** Called whenever an answer arrives; for views that filter by colour. */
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
        (buckets) => this.finish(w.key, { buckets }),
        (e: unknown) => this.finish(w.key, { error: e instanceof Error ? e.message : String(e) }),
      );
    }
  }

  private finish(key: string, answer: ColorAnswer): void {
    const listeners = this.running.get(key);
    this.running.delete(key);
    this.done.set(key, answer);
    for (const l of listeners ?? []) l(answer);
    this.changed();
    this.pump();
  }
}

/**
 * The entries a colour filter leaves: folders, files with that colour, and files whose colours
 * are not known yet (they are asked for as they come into view).
 */
export function narrowByColor<T extends { directory: boolean }>(
  entries: T[],
  bucket: string | null,
  answerOf: (e: T) => ColorAnswer | undefined,
): T[] {
  if (!bucket) return entries;
  return entries.filter((e) => {
    if (e.directory) return true;
    const a = answerOf(e);
    return !a || ('buckets' in a && a.buckets.includes(bucket));
  });
}
