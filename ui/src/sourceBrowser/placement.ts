// Where the docked source view goes: the panel's rounded rectangle, whether it may show and
// whether the guide dims it. A resize is sent only when one of the three changed.
import type { SourceBrowserBounds } from '../ipc/types';

export const MIN_WIDTH = 240;
export const MIN_HEIGHT = 180;

export interface Placement {
  bounds: SourceBrowserBounds;
  visible: boolean;
  dimmed: boolean;
}

export function roundBounds(r: { left: number; top: number; width: number; height: number }): SourceBrowserBounds {
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
}

/** The view refuses smaller or misplaced rectangles; such a resize is skipped. */
export function placeable(b: SourceBrowserBounds): boolean {
  return (
    [b.x, b.y, b.width, b.height].every(Number.isFinite) &&
    b.x >= 0 &&
    b.y >= 0 &&
    b.width >= MIN_WIDTH &&
    b.height >= MIN_HEIGHT
  );
}

function sameBounds(a: SourceBrowserBounds, b: SourceBrowserBounds): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

/** The resize to send after `last`, or null when none is due. */
export function resizeDue(last: Placement | null, next: Placement): Placement | null {
  if (!placeable(next.bounds)) return null;
  if (last && sameBounds(last.bounds, next.bounds) && last.visible === next.visible && last.dimmed === next.dimmed)
    return null;
  return next;
}

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function overlaps(a: Rect, b: Rect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

/** Page layers the docked view would draw over: dialogs, menus, pop-ups and sliding side bars. */
export const COVER_SELECTOR =
  '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"], .context-menu, [data-covers-panel]';
