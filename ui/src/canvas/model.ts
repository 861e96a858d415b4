// The snapshot of a canvas as the canvas library draws it: one element per visible card and group,
// stacked by their order, and the links whose two ends are both shown.
import { Position, type Edge, type Node, type NodeChange, type NodeHandle } from '@xyflow/react';
import type { CanvasEdge, CanvasGroup, CanvasNode, CanvasSnapshot } from '../ipc/types';
import { list, obj, parsePayload, str } from '../common/payload';

export type CardType = 'asset' | 'prompt' | 'agent' | 'note' | 'frame';

export interface CardData extends Record<string, unknown> {
  node: CanvasNode;
}
export interface GroupData extends Record<string, unknown> {
  group: CanvasGroup;
  memberIds: string[];
}

export type CardElement = Node<CardData, 'asset' | 'prompt' | 'agent' | 'note'>;
export type GroupElement = Node<GroupData, 'frame'>;
export type FlowElement = CardElement | GroupElement;

export interface Elements {
  nodes: FlowElement[];
  edges: Edge[];
  /** Position of each element in `nodes`, by id. */
  index: Map<string, number>;
}

const CARD_TYPE = { asset: 'asset', prompt: 'prompt', agent_group: 'agent', note: 'note' } as const;

// Groups lie under every card whatever their own order says; cards keep theirs above that.
const GROUP_LAYER = -1_000_000;

const HANDLE = 12;

/**
 * Where a card's ports are, given up front: the canvas library otherwise draws every card once,
 * in view or not, only to find them.
 */
function portsOf(node: CanvasNode): NodeHandle[] {
  const y = node.height / 2 - HANDLE / 2;
  // A note takes no canvas links; its one port is where workflow text cards write.
  if (node.kind === 'note')
    return [{ id: 'cells', type: 'target', position: Position.Left, x: -HANDLE / 2, y, width: HANDLE, height: HANDLE }];
  return [
    { type: 'target', position: Position.Left, x: -HANDLE / 2, y, width: HANDLE, height: HANDLE },
    { type: 'source', position: Position.Right, x: node.width - HANDLE / 2, y, width: HANDLE, height: HANDLE },
  ];
}

export function cardElement(node: CanvasNode): CardElement {
  return {
    handles: portsOf(node),
    id: node.id,
    type: CARD_TYPE[node.kind],
    position: { x: node.x, y: node.y },
    width: node.width,
    height: node.height,
    zIndex: node.zIndex,
    draggable: !node.positionLocked,
    data: { node },
  };
}

export function groupElement(group: CanvasGroup, memberIds: string[]): GroupElement {
  return {
    handles: [],
    id: group.id,
    type: 'frame',
    position: { x: group.x, y: group.y },
    width: group.width,
    height: group.height,
    zIndex: GROUP_LAYER + group.zIndex,
    data: { group, memberIds },
  };
}

export function edgeElement(e: CanvasEdge): Edge {
  return { id: e.id, source: e.fromNodeId, target: e.toNodeId, data: { edge: e }, className: `edge-${e.kind}` };
}

export function membersByGroup(s: Pick<CanvasSnapshot, 'groupItems'>): Map<string, string[]> {
  const members = new Map<string, string[]>();
  for (const item of s.groupItems) {
    const list = members.get(item.groupId);
    if (list) list.push(item.nodeId);
    else members.set(item.groupId, [item.nodeId]);
  }
  return members;
}

/** The whole canvas; the back end lists nodes in stacking order, which the elements keep. */
export function mapSnapshot(s: CanvasSnapshot): Elements {
  const nodes: FlowElement[] = [];
  const members = membersByGroup(s);
  for (const g of s.groups) nodes.push(groupElement(g, members.get(g.id) ?? []));
  const shown = new Set<string>();
  for (const n of s.nodes) {
    if (n.hiddenAt !== null) continue;
    shown.add(n.id);
    nodes.push(cardElement(n));
  }
  const edges: Edge[] = [];
  for (const e of s.edges) if (shown.has(e.fromNodeId) && shown.has(e.toNodeId)) edges.push(edgeElement(e));
  return { nodes, edges, index: indexOf(nodes) };
}

function indexOf(nodes: FlowElement[]): Map<string, number> {
  const index = new Map<string, number>();
  nodes.forEach((n, i) => index.set(n.id, i));
  return index;
}

/**
 * One card changed: its element is replaced in place (others keep their identity, so only that
 * card draws again). A card that became hidden leaves; a new one joins at the top.
 */
export function withCard(el: Elements, node: CanvasNode): Elements {
  const at = el.index.get(node.id);
  if (node.hiddenAt !== null) {
    if (at === undefined) return el;
    const nodes = el.nodes.slice();
    nodes.splice(at, 1);
    const edges = el.edges.filter((e) => e.source !== node.id && e.target !== node.id);
    return { nodes, edges, index: indexOf(nodes) };
  }
  const nodes = el.nodes.slice();
  if (at === undefined) {
    nodes.push(cardElement(node));
    const index = new Map(el.index);
    index.set(node.id, nodes.length - 1);
    return { nodes, edges: el.edges, index };
  }
  const before = nodes[at];
  nodes[at] = { ...cardElement(node), selected: before.selected };
  return { nodes, edges: el.edges, index: el.index };
}

/**
 * Whether a change only says that a card or group was measured at the size it is stored with. The
 * canvas library measures every card each time it comes into view; such a change keeps nothing
 * new, and handing it on would give the library the whole list of cards again.
 */
export function isMeasurementOnly(c: NodeChange, el: Elements): boolean {
  if (c.type !== 'dimensions' || c.resizing || c.setAttributes || !c.dimensions) return false;
  const n = el.nodes[el.index.get(c.id) ?? -1];
  // Measured sizes are whole pixels; stored ones need not be.
  return (
    n !== undefined &&
    Math.abs((n.width ?? -2) - c.dimensions.width) < 1 &&
    Math.abs((n.height ?? -2) - c.dimensions.height) < 1
  );
}

/** Every library picture the cards show: asset cards, and the pictures in note cells. */
export function assetIdsOf(nodes: CanvasNode[]): string[] {
  const ids = new Set<string>();
  for (const n of nodes) {
    if (n.assetId) ids.add(n.assetId);
    if (n.kind !== 'note' || !n.payloadJson.includes('asset_id')) continue;
    for (const row of list(parsePayload(n.payloadJson)?.cells))
      for (const cell of list(row))
        for (const ref of list(obj(cell)?.image_refs)) {
          const id = str(obj(ref)?.asset_id);
          if (id) ids.add(id);
        }
  }
  return [...ids].sort();
}
