// The list of captioned and annotated pictures: read whole once, then kept up to date one item
// at a time as the back end says that a picture's analyses changed.
import type { AssetWithCaption } from '../../ipc/types';

/**
 * The list after one picture was read again: replaced where it stood, left out once it has
 * nothing to show (or is gone), and put first when it newly has a caption or annotation.
 */
export function refreshOne(
  list: readonly AssetWithCaption[],
  id: string,
  item: AssetWithCaption | null,
): AssetWithCaption[] {
  const shows = item !== null && (item.caption !== null || (item.sections?.length ?? 0) > 0);
  const at = list.findIndex((a) => a.id === id);
  if (at < 0) return shows ? [item, ...list] : list.slice();
  if (!shows) return [...list.slice(0, at), ...list.slice(at + 1)];
  const next = list.slice();
  next[at] = item;
  return next;
}

/** The rows of a fixed-height list that are in view (with a few either side). */
export function rowsInView(scrollTop: number, height: number, rowHeight: number, count: number, spare = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - spare);
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + spare);
  return { first, last };
}
