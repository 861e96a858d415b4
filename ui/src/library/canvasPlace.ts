// Where pictures sent from the library land on a project's canvas: to the right of the cards
// already there, level with the highest, so they never cover one; at the origin of an empty canvas.
// Several land as a block of rows, about as wide as it is tall, rather than one long strip.
import type { CanvasNode } from '../ipc/types';

/** The gap between the cards there and the new one. */
export const PLACE_GAP = 40;

export function placeBeside(nodes: Pick<CanvasNode, 'x' | 'y' | 'width' | 'height' | 'hiddenAt'>[]): {
  x: number;
  y: number;
} {
  const shown = nodes.filter((n) => !n.hiddenAt);
  if (shown.length === 0) return { x: 0, y: 0 };
  const right = Math.max(...shown.map((n) => n.x + n.width));
  const top = Math.min(...shown.map((n) => n.y));
  return { x: right + PLACE_GAP, y: top };
}

/**
 * Places cards of the given sizes (in the order given) as a block beside the cards there: as many
 * columns as the square root of the count, each row as tall as its tallest card.
 */
export function placeBlock(
  nodes: Pick<CanvasNode, 'x' | 'y' | 'width' | 'height' | 'hiddenAt'>[],
  sizes: { width: number; height: number }[],
): { x: number; y: number }[] {
  const origin = placeBeside(nodes);
  const columns = Math.max(1, Math.ceil(Math.sqrt(sizes.length)));
  const columnWidth = Math.max(0, ...sizes.map((s) => s.width)) + PLACE_GAP;
  const out: { x: number; y: number }[] = [];
  let y = origin.y;
  for (let row = 0; row * columns < sizes.length; row++) {
    const cells = sizes.slice(row * columns, (row + 1) * columns);
    cells.forEach((_, i) => out.push({ x: origin.x + i * columnWidth, y }));
    y += Math.max(...cells.map((s) => s.height)) + PLACE_GAP;
  }
  return out;
}
