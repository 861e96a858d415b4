// Canvas records for tests, each with only what the test is about spelled out.
import type { CanvasEdge, CanvasGroup, CanvasNode, CanvasSnapshot } from '../ipc/types';

export function card(id: string, over: Partial<CanvasNode> = {}): CanvasNode {
  return {
    id,
    projectId: 'p',
    threadId: null,
    kind: 'note',
    assetId: null,
    role: null,
    payloadJson: '{"schema_version":1,"text":""}',
    x: 0,
    y: 0,
    width: 100,
    height: 80,
    zIndex: 0,
    positionLocked: false,
    hiddenAt: null,
    createdAt: 1,
    updatedAt: 1,
    ...over,
  };
}

export function frame(id: string, over: Partial<CanvasGroup> = {}): CanvasGroup {
  return {
    id,
    projectId: 'p',
    name: 'G',
    role: null,
    x: 0,
    y: 0,
    width: 10,
    height: 10,
    zIndex: 0,
    createdAt: 1,
    updatedAt: 1,
    ...over,
  };
}

export function link(id: string, from: string, to: string): CanvasEdge {
  return { id, projectId: 'p', threadId: 't', fromNodeId: from, toNodeId: to, kind: 'input', ordinal: 0, createdAt: 1 };
}

export function snapshotOf(
  nodes: CanvasNode[],
  edges: CanvasEdge[] = [],
  more: Partial<CanvasSnapshot> = {},
): CanvasSnapshot {
  return {
    canvas: { projectId: 'p', draftJson: '{"schema_version":1}', createdAt: 1, updatedAt: 1 },
    threads: [],
    nodes,
    groups: [],
    groupItems: [],
    edges,
    view: null,
    ...more,
  };
}

/** A canvas the size of a big project: cards of every kind, a link between each neighbour pair. */
export function bigSnapshot(count: number): CanvasSnapshot {
  const kinds = ['asset', 'prompt', 'note', 'agent_group'] as const;
  const nodes = Array.from({ length: count }, (_, i) =>
    card(`n${i}`, {
      kind: kinds[i % 4],
      role: i % 4 === 0 ? 'reference' : null,
      assetId: i % 4 === 0 ? `a${i}` : null,
      threadId: i % 4 === 0 ? null : 't',
      x: (i % 100) * 220,
      y: Math.floor(i / 100) * 220,
      zIndex: i,
    }),
  );
  const edges = Array.from({ length: count - 1 }, (_, i) => link(`e${i}`, `n${i}`, `n${i + 1}`));
  return snapshotOf(nodes, edges);
}
