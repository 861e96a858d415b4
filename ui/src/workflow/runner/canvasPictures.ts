// A trigger wired to a canvas node fires on each new picture that node gets: a picture card's own
// asset, the pictures in a note's cells (and an artboard's base), or what a prompt card produced.
import { list, obj, parsePayload, str } from '../../common/payload';
import type { WorkflowDoc } from '../workflowDoc';
import { cellImages, readNote } from './notes';

export interface CanvasNodeLike {
  id: string;
  kind: string;
  assetId: string | null;
  payloadJson?: string;
  hiddenAt: number | null;
  threadId?: string | null;
}
export interface CanvasEdgeLike {
  fromNodeId: string;
  toNodeId: string;
  kind: string;
}
export interface CanvasLike {
  nodes: CanvasNodeLike[];
  edges?: CanvasEdgeLike[];
}

/** The completion key of one picture arriving on one canvas node. */
export const pictureKey = (canvasNodeId: string, assetId: string) => `canvas:${canvasNodeId}:${assetId}`;

/** The canvas nodes a workflow card watches for new pictures (a trigger's canvas entries). */
export function canvasNodesWatchedBy(n: WorkflowDoc['nodes'][number]): string[] {
  if (n.kind !== 'trigger') return [];
  const out: string[] = [];
  for (const raw of list(obj(n.inputs)?.completion)) {
    const ref = obj(raw);
    const id = str(ref?.canvasNodeId);
    if (id && ref?.cellId === 'image') out.push(id);
  }
  return out;
}

/** The canvas nodes some trigger of the document watches for new pictures. */
export const watchedCanvasNodes = (doc: WorkflowDoc): string[] => [...new Set(doc.nodes.flatMap(canvasNodesWatchedBy))];

/** The pictures a canvas node shows now, in their order on it; none when it is gone or hidden. */
export function picturesOf(canvas: CanvasLike, nodeId: string): string[] {
  const node = canvas.nodes.find((n) => n.id === nodeId);
  if (!node || node.hiddenAt !== null) return [];
  const out: string[] = [];
  if (node.assetId) out.push(node.assetId);
  if (node.kind === 'note' && node.payloadJson) {
    for (const row of readNote(node.payloadJson).cells) for (const c of row) out.push(...cellImages(c));
    const base = str(obj(parsePayload(node.payloadJson)?.artboard)?.base_asset_id);
    if (base) out.push(base);
  }
  const made = new Set(
    (canvas.edges ?? []).filter((e) => e.fromNodeId === nodeId && e.kind === 'produced').map((e) => e.toNodeId),
  );
  for (const n of canvas.nodes) if (made.has(n.id) && n.hiddenAt === null && n.assetId) out.push(n.assetId);
  return [...new Set(out)];
}
