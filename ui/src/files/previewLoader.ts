// Previews of outside files, asked for only while their tile is in view: a tile that leaves the
// view before its request was sent drops it, so a fast scroll to the end sends almost nothing for
// the tiles it passed. At most `parallel` requests are out at once; answers are kept per file state.
export type PreviewAnswer = { src: string } | { error: string };
type Listener = (a: PreviewAnswer) => void;

interface Waiting {
  key: string;
  path: string;
  listeners: Set<Listener>;
}

export class PreviewLoader {
  private readonly done = new Map<string, PreviewAnswer>();
  private readonly waiting = new Map<string, Waiting>();
  private readonly running = new Map<string, Set<Listener>>();
  /** Requests sent, for the figures of the performance run. */
  sent = 0;

  constructor(
    private readonly fetch: (path: string) => Promise<string>,
    private readonly parallel = 4,
  ) {}

  /** What is known for a file state already, without asking. */
  known(key: string): PreviewAnswer | undefined {
    return this.done.get(key);
  }

  /** Asks for the preview of `path` in the state `key`; the returned function withdraws the wish. */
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
      if (mine.listeners.size === 0 && this.waiting.get(key) === mine) this.waiting.delete(key);
    };
  }

  /** Forgets every answer (the files may have changed). */
  clear(): void {
    this.done.clear();
  }

  private pump(): void {
    // Newest wishes first: they are the tiles the user is looking at now.
    while (this.running.size < this.parallel && this.waiting.size > 0) {
      const keys = [...this.waiting.keys()];
      const w = this.waiting.get(keys[keys.length - 1])!;
      this.waiting.delete(w.key);
      this.running.set(w.key, w.listeners);
      this.sent++;
      this.fetch(w.path).then(
        (src) => this.finish(w.key, { src }),
        (e: unknown) => this.finish(w.key, { error: e instanceof Error ? e.message : String(e) }),
      );
    }
  }

  private finish(key: string, answer: PreviewAnswer): void {
    const listeners = this.running.get(key);
    this.running.delete(key);
    this.done.set(key, answer);
    for (const l of listeners ?? []) l(answer);
    this.pump();
  }
}
