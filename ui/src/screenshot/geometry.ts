// The screenshot pages' arithmetic: selections and their handles, the pinned window's zoom.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';

/** The rectangle between two corners, whichever way it was dragged. */
export function normalise(x1: number, y1: number, x2: number, y2: number): Rect {
  return { x: Math.min(x1, x2), y: Math.min(y1, y2), w: Math.abs(x2 - x1), h: Math.abs(y2 - y1) };
}

/** `start` with the edges of `handle` moved by (dx, dy); dragging past the far edge flips it. */
export function resizeRect(start: Rect, handle: Handle, dx: number, dy: number): Rect {
  let x1 = start.x;
  let y1 = start.y;
  let x2 = start.x + start.w;
  let y2 = start.y + start.h;
  if (handle.includes('w')) x1 += dx;
  if (handle.includes('e')) x2 += dx;
  if (handle.includes('n')) y1 += dy;
  if (handle.includes('s')) y2 += dy;
  return normalise(x1, y1, x2, y2);
}

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 4;

export function clampZoom(z: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
}

/** The pinned window's logical size for a w x h picture at zoom z (the tool bar is 40 high). */
export function pinWindowSize(w: number, h: number, z: number): { width: number; height: number } {
  return { width: Math.round(Math.max(w * z, 180)), height: Math.round(Math.max(h * z + 40, 120)) };
}
