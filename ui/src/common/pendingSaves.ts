// Saves the page has not finished: a restart of the program must wait for them, and must not
// happen when one of them fails (the change would be lost with the page).
type Flusher = () => Promise<unknown>;

const flushers = new Set<Flusher>();
const inFlight = new Set<Promise<unknown>>();

/** A debounced saver's "send now"; the returned function unregisters it. */
export function registerFlusher(flush: Flusher): () => void {
  flushers.add(flush);
  return () => flushers.delete(flush);
}

/** Keeps a started save in view until it settles; returns it unchanged. */
export function trackSave<T>(save: Promise<T>): Promise<T> {
  inFlight.add(save);
  const done = () => inFlight.delete(save);
  save.then(done, done);
  return save;
}

/** Settles once every save under way has settled, failed ones included; sends nothing new. */
export async function savesSettled(): Promise<void> {
  await Promise.allSettled([...inFlight]);
}

/**
 * Sends every waiting change at once and waits for every save under way; rejects with the first
 * failure, after all have settled.
 */
export async function flushPendingSaves(): Promise<void> {
  const started = [...flushers].map((f) => f());
  const results = await Promise.allSettled([...started, ...inFlight]);
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
}
