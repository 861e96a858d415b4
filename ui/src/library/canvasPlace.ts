// Where a picture sent from the library lands on a project's canvas: to the right of the cards
// already there, level with the highest, so it never covers one; at the origin of an empty canvas.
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
