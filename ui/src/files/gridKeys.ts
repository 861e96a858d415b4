// Keyboard movement in a grid of `count` tiles laid out `columns` to a row.
export function moveCursor(key: string, at: number, count: number, columns: number): number | null {
  if (count === 0) return null;
  if (at < 0) return key.startsWith('Arrow') || key === 'Home' ? 0 : null;
  const step: Record<string, number> = {
    ArrowLeft: -1,
    ArrowRight: 1,
    ArrowUp: -columns,
    ArrowDown: columns,
  };
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  const d = step[key];
  if (d === undefined) return null;
  const next = at + d;
  if (next < 0) return at;
  // Down from the last full row lands on the last tile rather than nowhere.
  if (next >= count)
    return key === 'ArrowDown' && Math.floor(at / columns) < Math.floor((count - 1) / columns) ? count - 1 : at;
  return next;
}
