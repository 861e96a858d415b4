// Arithmetic of the virtualized grid: where each card lies, which rows are on screen for a scroll
// position, where the arrow keys lead and which cards a selection rectangle touches.
export interface GridLayout {
  columns: number;
  cell: number;
  rowHeight: number;
  rows: number;
  height: number;
}

export const GAP = 12;
/** Room under each thumbnail for a name of up to two lines. */
export const LABEL = 38;

export const THUMB_MIN = 96;
export const THUMB_MAX = 320;
export const THUMB_DEFAULT = 168;

export function gridLayout(width: number, count: number, target = THUMB_DEFAULT): GridLayout {
  const usable = Math.max(0, width - GAP);
  const columns = Math.max(1, Math.floor(usable / (target + GAP)));
  const cell = Math.max(80, Math.floor(usable / columns) - GAP);
  const rowHeight = cell + LABEL + GAP;
  const rows = Math.ceil(count / columns);
  return { columns, cell, rowHeight, rows, height: rows * rowHeight + GAP };
}

/** The top-left corner of card `index` inside the grid's canvas. */
export function cardPosition(layout: GridLayout, index: number): { left: number; top: number } {
  const row = Math.floor(index / layout.columns);
  const col = index % layout.columns;
  return { left: GAP + col * (layout.cell + GAP), top: GAP + row * layout.rowHeight };
}

/** First and last row (inclusive) to render, with `overscan` rows above and below the view. */
export function visibleRows(layout: GridLayout, scrollTop: number, viewport: number, overscan = 2): [number, number] {
  if (layout.rows === 0) return [0, -1];
  const first = Math.max(0, Math.floor(scrollTop / layout.rowHeight) - overscan);
  const last = Math.min(layout.rows - 1, Math.ceil((scrollTop + viewport) / layout.rowHeight) + overscan);
  return [first, last];
}

/** The scroll position that shows card `index` whole, moving as little as possible. */
export function scrollToShow(layout: GridLayout, index: number, scrollTop: number, viewport: number): number {
  const { top } = cardPosition(layout, index);
  const bottom = top + layout.cell + LABEL;
  if (top - GAP < scrollTop) return Math.max(0, top - GAP);
  if (bottom + GAP > scrollTop + viewport) return bottom + GAP - viewport;
  return scrollTop;
}

export const MOVE_KEYS = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'] as const;
export type MoveKey = (typeof MOVE_KEYS)[number];

export const isMoveKey = (key: string): key is MoveKey => (MOVE_KEYS as readonly string[]).includes(key);

/**
 * Where a key moves the focus among `count` cards laid out in `columns`: left and right run along
 * the reading order (across row ends), up and down keep the column, and down from a row above a
 * shorter last row lands on the last card. `from` -1 (nothing focused yet) starts at the first
 * card, or the last for End. Null when there are no cards.
 */
export function moveFocus(from: number, key: MoveKey, columns: number, count: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  if (key === 'End') return last;
  if (from < 0 || key === 'Home') return 0;
  const at = Math.min(from, last);
  switch (key) {
    case 'ArrowLeft':
      return Math.max(0, at - 1);
    case 'ArrowRight':
      return Math.min(last, at + 1);
    case 'ArrowUp':
      return at - columns >= 0 ? at - columns : at;
    case 'ArrowDown': {
      if (at + columns <= last) return at + columns;
      const lastRow = Math.floor(last / columns);
      return Math.floor(at / columns) < lastRow ? last : at;
    }
  }
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The rectangle between two corners, in whichever order they were given. */
export function rectBetween(a: { x: number; y: number }, b: { x: number; y: number }): Rect {
  return {
    left: Math.min(a.x, b.x),
    top: Math.min(a.y, b.y),
    right: Math.max(a.x, b.x),
    bottom: Math.max(a.y, b.y),
  };
}

/**
 * The indexes of the cards (thumbnail and name) that `rect`, in canvas coordinates, overlaps.
 * Only the rows the rectangle spans are looked at, so this costs the same at 100,000 cards.
 */
export function cardsInRect(layout: GridLayout, rect: Rect, count: number): number[] {
  const out: number[] = [];
  if (count === 0 || rect.right <= rect.left || rect.bottom <= rect.top) return out;
  const firstRow = Math.max(0, Math.floor((rect.top - GAP) / layout.rowHeight));
  const lastRow = Math.min(layout.rows - 1, Math.floor((rect.bottom - GAP) / layout.rowHeight));
  for (let row = firstRow; row <= lastRow; row++) {
    for (let col = 0; col < layout.columns; col++) {
      const index = row * layout.columns + col;
      if (index >= count) break;
      const { left, top } = cardPosition(layout, index);
      const right = left + layout.cell;
      const bottom = top + layout.cell + LABEL;
      if (left < rect.right && right > rect.left && top < rect.bottom && bottom > rect.top) out.push(index);
    }
  }
  return out;
}
