// Colours of outside files, asked for only while their tile is in view: at most two requests are
// out at once (the back end runs two colour jobs at a time).
import { InViewQueue, type InViewAnswer } from '../inViewQueue';

export type ColorAnswer = InViewAnswer<{ buckets: string[] }>;

export class ColorQueue extends InViewQueue<{ buckets: string[] }> {
  constructor(fetch: (path: string) => Promise<string[]>, parallel = 2) {
    super((path) => fetch(path).then((buckets) => ({ buckets })), parallel);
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
