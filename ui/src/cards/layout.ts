// Card sizes, new cards from the library, groups around a selection, and moving a group.
import { ASSET_CARD_WIDTH, assetCardHeight } from '../ipc/commands';
import type { Asset, CanvasGroup, CanvasNode, CanvasNodeLayout, NewCanvasNode } from '../ipc/types';

// The back end places picture cards by the same rule: it is generated from there.
export { ASSET_CARD_WIDTH, assetCardHeight };
export const PROMPT_CARD = { width: 260, height: 148 };
export const AGENT_CARD = { width: 286, height: 184 };
export const NOTE_CARD = { width: 240, height: 140 };
const GROUP_PADDING = 24;

export type DraggedAsset = Pick<Asset, 'id' | 'name' | 'width' | 'height'>;

export const ASSET_DRAG_TYPE = 'application/x-quorvelle-asset';
/** A file from 本机文件: `{ path, name }`, registered only where it is dropped. */
export const FILE_DRAG_TYPE = 'application/x-quorvelle-file';

/** A picture dropped on the canvas: a reference card outside every thread. */
export function referenceCard(
  id: string,
  projectId: string,
  a: DraggedAsset,
  at: { x: number; y: number },
  zIndex: number,
): NewCanvasNode {
  return {
    id,
    projectId,
    threadId: null,
    kind: 'asset',
    assetId: a.id,
    role: 'reference',
    payloadJson: JSON.stringify({
      schema_version: 1,
      snapshot: { name: a.name, width: a.width, height: a.height },
      execution: null,
    }),
    x: at.x,
    y: at.y,
    width: ASSET_CARD_WIDTH,
    height: assetCardHeight(a.width, a.height),
    zIndex,
    positionLocked: false,
  };
}

export function layoutOf(n: CanvasNode): CanvasNodeLayout {
  return { x: n.x, y: n.y, width: n.width, height: n.height, zIndex: n.zIndex, positionLocked: n.positionLocked };
}

export function topZ(nodes: Iterable<{ zIndex: number }>): number {
  let z = 0;
  for (const n of nodes) z = Math.max(z, n.zIndex);
  return z;
}

/** The frame of a new group: the selection's bounds with some room around. */
export function boundsAround(cards: Pick<CanvasNode, 'x' | 'y' | 'width' | 'height'>[]): {
  x: number;
  y: number;
  width: number;
  height: number;
} {
  const left = Math.min(...cards.map((c) => c.x));
  const top = Math.min(...cards.map((c) => c.y));
  const right = Math.max(...cards.map((c) => c.x + c.width));
  const bottom = Math.max(...cards.map((c) => c.y + c.height));
  return {
    x: left - GROUP_PADDING,
    y: top - GROUP_PADDING - 20,
    width: right - left + 2 * GROUP_PADDING,
    height: bottom - top + 2 * GROUP_PADDING + 20,
  };
}

/**
 * A group moved by (dx, dy): its members move with it, except locked ones, which stay where they
 * are. Returns the cards that moved, at their new places.
 */
export function moveGroup(
  group: CanvasGroup,
  to: { x: number; y: number },
  members: CanvasNode[],
): { group: CanvasGroup; moved: CanvasNode[] } {
  const dx = to.x - group.x;
  const dy = to.y - group.y;
  const moved = members.filter((m) => !m.positionLocked).map((m) => ({ ...m, x: m.x + dx, y: m.y + dy }));
  return { group: { ...group, x: to.x, y: to.y }, moved };
}

/** The cards lying wholly inside a rectangle (a section's members). */
export function cardsInside(
  r: { x: number; y: number; width: number; height: number },
  cards: CanvasNode[],
  except: string,
): string[] {
  return cards
    .filter(
      (c) =>
        c.id !== except &&
        c.hiddenAt === null &&
        c.x >= r.x &&
        c.y >= r.y &&
        c.x + c.width <= r.x + r.width &&
        c.y + c.height <= r.y + r.height,
    )
    .map((c) => c.id);
}

type Rect = { x: number; y: number; width: number; height: number };

const overlaps = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/**
 * The place nearest to `want` (searching outward ring by ring) where a new card covers no visible
 * card, so that a new card never hides another.
 */
export function freeSpot(want: Rect, cards: CanvasNode[]): { x: number; y: number } {
  const shown = cards.filter((c) => c.hiddenAt === null);
  const step = { x: want.width + 24, y: want.height + 24 };
  for (let ring = 0; ring < 12; ring++) {
    for (let dy = -ring; dy <= ring; dy++) {
      for (let dx = -ring; dx <= ring; dx++) {
        if (Math.max(Math.abs(dx), Math.abs(dy)) !== ring) continue;
        const r = { ...want, x: want.x + dx * step.x, y: want.y + dy * step.y };
        if (!shown.some((c) => overlaps(r, c))) return { x: r.x, y: r.y };
      }
    }
  }
  return { x: want.x, y: want.y };
}
