// Window arithmetic of the virtualized grid: which rows are on screen for a scroll position.
export interface GridLayout {
  columns: number;
  cell: number;
  rowHeight: number;
  rows: number;
  height: number;
}

export const GAP = 12;
export const LABEL = 26;

export function gridLayout(width: number, count: number, target = 168): GridLayout {
  const usable = Math.max(0, width - GAP);
  const columns = Math.max(1, Math.floor(usable / (target + GAP)));
  const cell = Math.max(80, Math.floor(usable / columns) - GAP);
  const rowHeight = cell + LABEL + GAP;
  const rows = Math.ceil(count / columns);
  return { columns, cell, rowHeight, rows, height: rows * rowHeight + GAP };
}

/** First and last row (inclusive) to render, with `overscan` rows above and below the view. */
export function visibleRows(layout: GridLayout, scrollTop: number, viewport: number, overscan = 2): [number, number] {
  if (layout.rows === 0) return [0, -1];
  const first = Math.max(0, Math.floor(scrollTop / layout.rowHeight) - overscan);
  const last = Math.min(layout.rows - 1, Math.ceil((scrollTop + viewport) / layout.rowHeight) + overscan);
  return [first, last];
}
