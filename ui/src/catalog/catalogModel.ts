// The catalog browser's view: one `CatalogFilter`, pages of at most 240 assets fetched as the grid
// scrolls, select-all by id ranges, and the colour pass that must run before a colour can match.
import type { CatalogColorBatch, CatalogFilter } from '../ipc/types';

export const PAGE = 240;
export const IDS_PAGE = 2000;
export const UNTAGGED = '__catalog_untagged__';

export const COLORS: { bucket: string; name: string; hex: string }[] = [
  { bucket: 'red', name: '红', hex: '#D92424' },
  { bucket: 'orange', name: '橙', hex: '#E8722C' },
  { bucket: 'yellow', name: '黄', hex: '#E8C62A' },
  { bucket: 'green', name: '绿', hex: '#3DA535' },
  { bucket: 'cyan', name: '青', hex: '#1FB5C4' },
  { bucket: 'blue', name: '蓝', hex: '#2D5BD9' },
  { bucket: 'purple', name: '紫', hex: '#7B3FD9' },
  { bucket: 'pink', name: '粉', hex: '#E056B0' },
  { bucket: 'brown', name: '棕', hex: '#7A4A1E' },
  { bucket: 'gray', name: '灰', hex: '#8A8A8A' },
  { bucket: 'white', name: '白', hex: '#F2F2F2' },
  { bucket: 'black', name: '黑', hex: '#1A1A1A' },
];

export const emptyFilter = (): CatalogFilter => ({
  kind: 'all',
  id: null,
  projectId: null,
  media: 'images',
  query: null,
  generated: null,
  color: null,
});

/** A search text is sent trimmed, and none when blank. */
export const withQuery = (f: CatalogFilter, text: string): CatalogFilter => ({
  ...f,
  query: text.trim() === '' ? null : text.trim(),
});

/** Which page holds the asset at `index`. */
export const pageOf = (index: number) => Math.floor(index / PAGE);

/** The pages a window of rows needs, each asked once. */
export function pagesFor(first: number, last: number, have: ReadonlySet<number>): number[] {
  const out: number[] = [];
  for (let p = pageOf(Math.max(0, first)); p <= pageOf(Math.max(0, last)); p++) if (!have.has(p)) out.push(p);
  return out;
}

/** Every id of the view, asked in ranges of 2000 until a short range or `total` is reached. */
export async function allIds(
  total: number,
  ids: (offset: number, limit: number) => Promise<string[]>,
): Promise<string[]> {
  const out: string[] = [];
  while (out.length < total) {
    const got = await ids(out.length, IDS_PAGE);
    out.push(...got);
    if (got.length < IDS_PAGE) break;
  }
  return out;
}

export interface ColorPass {
  calls: number;
  updated: number;
  failed: number;
  stopped: boolean;
}

/**
 * One colour pass over the view: each call carries the cursor of the reply before, until one says
 * there is no more. `stopped` is asked between calls.
 */
export async function runColorPass(
  call: (after: string | null) => Promise<CatalogColorBatch>,
  onProgress: (p: ColorPass) => void,
  stopped: () => boolean = () => false,
): Promise<ColorPass> {
  const pass: ColorPass = { calls: 0, updated: 0, failed: 0, stopped: false };
  let after: string | null = null;
  for (;;) {
    if (stopped()) return { ...pass, stopped: true };
    const batch = await call(after);
    pass.calls++;
    pass.updated += batch.updated;
    pass.failed += batch.failed;
    onProgress({ ...pass });
    if (!batch.more || batch.after === null) return pass;
    after = batch.after;
  }
}

/** Grid keys: the index an arrow moves to in a grid of `columns`, held within `count`. */
export function moveIndex(index: number, key: string, columns: number, count: number): number {
  if (count === 0) return -1;
  const step: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns };
  const d = step[key];
  if (d === undefined) return index;
  if (index < 0) return 0;
  return Math.min(count - 1, Math.max(0, index + d));
}
