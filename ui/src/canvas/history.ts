// The person's own changes to a canvas in this session, to take back and do again.
import type { CanvasGroup, CanvasGroupItem, CanvasNode, CanvasSnapshot } from '../ipc/types';

/** Cards and groups at their places before or after a move. */
export interface Places {
  nodes: CanvasNode[];
  groups: CanvasGroup[];
}

export type Step =
  | { kind: 'move'; before: Places; after: Places }
  | { kind: 'add'; nodes: CanvasNode[] }
  /**
   * `removed`: the cards the removal took, once it is done (a step is kept from the key press on, so
   * that an undo pressed at once waits for it). `items`: the groups they were in.
   */
  | { kind: 'remove'; removed: Promise<CanvasNode[]>; items: CanvasGroupItem[] }
  /** A card of the workflow document, as it was made. */
  | { kind: 'workflowAdd'; node: Record<string, unknown> & { id: string } };

/**
 * The members a group has once `nodeId` is back at its old place in the order, given the
 * memberships there are now (cards removed since then are left out by the caller).
 */
export function membersWith(items: CanvasGroupItem[], groupId: string, nodeId: string, ordinal: number): string[] {
  const members = items
    .filter((i) => i.groupId === groupId && i.nodeId !== nodeId)
    .sort((a, b) => a.ordinal - b.ordinal)
    .map((i) => i.nodeId);
  const at = items.filter((i) => i.groupId === groupId && i.nodeId !== nodeId && i.ordinal < ordinal).length;
  members.splice(at, 0, nodeId);
  return members;
}

const LIMIT = 200;

export class UndoStack<T> {
  private done: T[] = [];
  private undone: T[] = [];

  /** A new change: what was taken back can no longer be done again. */
  push(step: T): void {
    this.done.push(step);
    if (this.done.length > LIMIT) this.done.shift();
    this.undone = [];
  }

  /** The latest change, now counted as taken back. */
  undo(): T | undefined {
    const s = this.done.pop();
    if (s !== undefined) this.undone.push(s);
    return s;
  }

  /** The latest change taken back, now counted as done again. */
  redo(): T | undefined {
    const s = this.undone.pop();
    if (s !== undefined) this.done.push(s);
    return s;
  }
}

const placeOf = (r: { x: number; y: number; width: number; height: number }) => `${r.x},${r.y},${r.width},${r.height}`;

/** The cards and groups whose place or size differs between two states of the records; null when none. */
export function movedBetween(before: CanvasSnapshot, after: CanvasSnapshot): { before: Places; after: Places } | null {
  const out = { before: { nodes: [], groups: [] } as Places, after: { nodes: [], groups: [] } as Places };
  const oldNodes = new Map(before.nodes.map((n) => [n.id, n]));
  for (const n of after.nodes) {
    const was = oldNodes.get(n.id);
    if (was && placeOf(was) !== placeOf(n)) {
      out.before.nodes.push(was);
      out.after.nodes.push(n);
    }
  }
  const oldGroups = new Map(before.groups.map((g) => [g.id, g]));
  for (const g of after.groups) {
    const was = oldGroups.get(g.id);
    if (was && placeOf(was) !== placeOf(g)) {
      out.before.groups.push(was);
      out.after.groups.push(g);
    }
  }
  return out.after.nodes.length + out.after.groups.length > 0 ? out : null;
}
