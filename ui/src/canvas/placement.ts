// Where the view goes to show a set of cards, and where a new card goes so that it is seen: both
// work from the records (positions and sizes), never from what the surface has drawn so far.
import type { CanvasSnapshot } from '../ipc/types';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The smallest rectangle around all of `rects`; null when there are none. */
export function boundsOf(rects: Iterable<Rect>): Rect | null {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const r of rects) {
    left = Math.min(left, r.x);
    top = Math.min(top, r.y);
    right = Math.max(right, r.x + r.width);
    bottom = Math.max(bottom, r.y + r.height);
  }
  return left === Infinity ? null : { x: left, y: top, width: right - left, height: bottom - top };
}

/** The visible cards and the groups of a canvas, optionally only those whose id is in `ids`. */
export function recordRects(s: Pick<CanvasSnapshot, 'nodes' | 'groups'>, ids?: ReadonlySet<string>): Rect[] {
  const out: Rect[] = [];
  for (const n of s.nodes) if (n.hiddenAt === null && (!ids || ids.has(n.id))) out.push(n);
  for (const g of s.groups) if (!ids || ids.has(g.id)) out.push(g);
  return out;
}

export const insideOf = (outer: Rect, r: Rect) =>
  r.x >= outer.x &&
  r.y >= outer.y &&
  r.x + r.width <= outer.x + outer.width &&
  r.y + r.height <= outer.y + outer.height;

const overlaps = (a: Rect, b: Rect, gap: number) =>
  a.x < b.x + b.width + gap && b.x < a.x + a.width + gap && a.y < b.y + b.height + gap && b.y < a.y + a.height + gap;

export interface Placement {
  x: number;
  y: number;
  /** False when no free place lay inside the view: the view has to move to show the card. */
  inView: boolean;
}

/**
 * A place for a card of `size` clear of `obstacles` (by `gap` at least), as near the middle of
 * `view` as can be: first inside the view, searched outward ring by ring in small steps; when the
 * view is full, the nearest free place beyond it.
 */
export function placeNear(size: { width: number; height: number }, view: Rect, obstacles: Rect[], gap = 16): Placement {
  const cx = view.x + view.width / 2 - size.width / 2;
  const cy = view.y + view.height / 2 - size.height / 2;
  // Small steps near a card's size, coarser in a view zoomed far out, so the search stays short.
  const step = Math.max(8, Math.min(size.width, size.height) / 4, Math.max(view.width, view.height) / 48);
  // Rings reach the view's edges first; further rings look beyond it for a crowded view.
  const inViewRings = Math.ceil(Math.max(view.width, view.height) / 2 / step);
  const maxRings = inViewRings + Math.ceil((4 * Math.max(size.width, size.height)) / step);
  const reach = (maxRings + 1) * step;
  const near = obstacles.filter((o) =>
    overlaps(o, { x: cx - reach, y: cy - reach, width: 2 * reach + size.width, height: 2 * reach + size.height }, gap),
  );
  const free = (r: Rect) => !near.some((o) => overlaps(r, o, gap));
  let outside: Rect | null = null;
  for (let ring = 0; ring <= maxRings; ring++) {
    const candidates: Rect[] = [];
    for (let dy = -ring; dy <= ring; dy++)
      for (let dx = -ring; dx <= ring; dx++) {
        if (Math.max(Math.abs(dx), Math.abs(dy)) !== ring) continue;
        candidates.push({ x: cx + dx * step, y: cy + dy * step, ...size });
      }
    const d = (r: Rect) => (r.x - cx) ** 2 + (r.y - cy) ** 2;
    candidates.sort((a, b) => d(a) - d(b));
    for (const r of candidates) {
      if (!free(r)) continue;
      if (insideOf(view, r)) return { x: Math.round(r.x), y: Math.round(r.y), inView: true };
      outside ??= r;
    }
    // Past the view's reach, the first free place found is the nearest there is.
    if (ring >= inViewRings && outside) break;
  }
  const at = outside ?? { x: cx, y: cy };
  return { x: Math.round(at.x), y: Math.round(at.y), inView: insideOf(view, { ...at, ...size }) };
}

/**
 * Where a note of `size` sits on a surface of `surface` (both in screen pixels, from the surface's
 * top left): the first of the places along the top and bottom edges, by `margin`, that covers
 * none of `taken` (the cards drawn there and the surface's own controls); the least covering one
 * when every place covers something.
 */
export function noteSpot(
  surface: { width: number; height: number },
  size: { width: number; height: number },
  taken: Rect[],
  margin = 12,
): { x: number; y: number } {
  const centre = Math.round((surface.width - size.width) / 2);
  const right = surface.width - size.width - margin;
  const bottom = surface.height - size.height - margin;
  const spots = [
    { x: centre, y: margin },
    { x: right, y: margin },
    { x: margin, y: margin },
    { x: centre, y: bottom },
    { x: right, y: bottom },
  ];
  const covered = (p: { x: number; y: number }) => {
    let area = 0;
    for (const t of taken) {
      const w = Math.min(p.x + size.width, t.x + t.width) - Math.max(p.x, t.x);
      const h = Math.min(p.y + size.height, t.y + t.height) - Math.max(p.y, t.y);
      if (w > 0 && h > 0) area += w * h;
    }
    return area;
  };
  let best = spots[0];
  let least = Infinity;
  for (const p of spots) {
    const area = covered(p);
    if (area === 0) return p;
    if (area < least) [best, least] = [p, area];
  }
  return best;
}
