// Debounced saving of the layer workspace: one save at a time, the newest record last. A refused
// save reports its error and keeps the edit on screen; the next edit tries again.
export interface Saver<T> {
  schedule(value: T): void;
  /** Saves what is waiting now; resolves when no save runs. */
  flush(): Promise<void>;
}

export function createSaver<T>(
  save: (value: T) => Promise<unknown>,
  delayMs: number,
  onResult: (error: unknown) => void,
): Saver<T> {
  let waiting: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: Promise<void> | null = null;

  const run = (): Promise<void> => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (running) return running.then(() => (waiting ? run() : undefined));
    if (!waiting) return Promise.resolve();
    const { value } = waiting;
    waiting = null;
    running = save(value).then(
      () => onResult(null),
      (e: unknown) => onResult(e),
    );
    return running.finally(() => {
      running = null;
    });
  };

  return {
    schedule(value) {
      waiting = { value };
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void run(), delayMs);
    },
    flush: () => run(),
  };
}
