// The workflow document drawn on the canvas surface: each card at its x/y with the ports its kind
// may have, the wiring as links, and the edits that dragging a link or a picture makes.
import { Position, type Edge, type Node, type NodeHandle } from '@xyflow/react';
import { list, obj, str } from '../common/payload';
import { withNode, withWire, WORKFLOW_CARD, type WorkflowDoc } from './workflowDoc';
import { activeRunHolding } from './runner/prune';
import { dependencies, downstreamOf, upstreamOf } from './runner/plan';
import { cardNames } from './names';

export type WorkflowNode = Record<string, unknown>;

/** A card a loop runs once per item, or one that could be wired in to be. */
export interface LoopBodyCard {
  id: string;
  name: string;
  /** Wired straight from the loop: unwiring it takes it (and what follows only it) out. */
  direct: boolean;
}

export interface WorkflowCardData extends Record<string, unknown> {
  node: WorkflowNode;
  /** The card's name for a person. */
  name?: string;
  /** A loop's body, and the cards that could join it. */
  loop?: { body: LoopBodyCard[]; candidates: LoopBodyCard[] };
  readOnly: boolean;
  /** An active run holds this card: it can be neither deleted nor changed in kind. */
  held?: boolean;
}
export type WorkflowElement = Node<WorkflowCardData, 'workflow'>;

/** Elements of the document share the surface with the canvas cards, so their ids are marked. */
const PREFIX = 'wf:';
export const elementIdOf = (nodeId: string) => PREFIX + nodeId;
export const isWorkflowElement = (id: string | null | undefined) => typeof id === 'string' && id.startsWith(PREFIX);
export const nodeIdOf = (elementId: string) => elementId.slice(PREFIX.length);

/** The note port a text card is wired into to write one of its cells. */
export const CELLS_PORT = 'cells';

export const IMAGE_PORTS = ['image', 'first-frame', 'last-frame'];
export const isImagePort = (port: string) => IMAGE_PORTS.includes(port);

export const PORT_TEXT: Record<string, string> = {
  image: '图片',
  'first-frame': '首帧',
  'last-frame': '尾帧',
  text: '文本',
  signal: '信号',
  'visual-profile': '视觉档案',
  completion: '完成',
  cells: '写入便签',
};

const isTextSource = (n: WorkflowNode) => n.kind === 'text' && typeof n.textSource === 'string';

/** The input ports a card of this kind may have, in the order they are drawn. */
export function inputPortsOf(n: WorkflowNode): string[] {
  switch (n.kind) {
    case 'trigger':
      return ['completion'];
    case 'planner':
      return ['image', 'text'];
    case 'loop':
      return [n.loopMode === 'rows' ? 'text' : 'image', 'signal'];
    case 'text': {
      if (isTextSource(n)) return ['signal'];
      // A writer has exactly one input port: the one it already has, else text.
      const has = Object.keys(obj(n.inputs) ?? {});
      return [has.includes('image') ? 'image' : 'text'];
    }
    case 'comfy-video':
      return ['image', 'first-frame', 'last-frame', 'text', 'visual-profile', 'signal'];
    default:
      return ['image', 'text', 'visual-profile', 'signal'];
  }
}

/** The output ports: what other cards can be wired from. */
export function outputPortsOf(n: WorkflowNode): string[] {
  switch (n.kind) {
    case 'planner':
      return [];
    case 'trigger':
      return ['signal'];
    case 'text':
      return [CELLS_PORT, 'text'];
    case 'visual-profile':
      return ['visual-profile'];
    default:
      return ['image', 'text'];
  }
}

/**
 * Whether a link from `from`'s output port into `to`'s input port makes a document the back end
 * takes: signals only from a trigger into a signal port, completions only from cards that finish,
 * and each kind of value into the port of its kind.
 */
export function wireAllowed(from: WorkflowNode, outPort: string, to: WorkflowNode, inPort: string): boolean {
  if (from.id === to.id || outPort === CELLS_PORT) return false;
  if (!outputPortsOf(from).includes(outPort) || !inputPortsOf(to).includes(inPort)) return false;
  if (inPort === 'signal' || outPort === 'signal') return inPort === 'signal' && outPort === 'signal';
  if (inPort === 'completion') return !isTextSource(from) && (outPort === 'text' || outPort === 'image');
  if (isImagePort(inPort)) return outPort === 'image';
  return inPort === outPort;
}

// ---- edits

/** A card changed to another kind keeps only the inputs the new kind may have. */
export function withKind(n: WorkflowNode, kind: string): WorkflowNode {
  const next: WorkflowNode = { ...n, kind };
  delete next.textSource;
  delete next.textTarget;
  if (n.kind === 'trigger' && kind !== 'trigger') {
    delete next.triggerCount;
    delete next.completionSeen;
  }
  // A new text card supplies text until it is wired into a note.
  if (kind === 'text') next.textSource = `text-${str(n.id) ?? ''}`;
  if (kind === 'planner') {
    next.trigger = false;
    next.outputPorts = [];
    next.outputs = {};
  }
  const allowed = inputPortsOf(next);
  const inputs: Record<string, unknown> = {};
  for (const [port, refs] of Object.entries(obj(n.inputs) ?? {})) if (allowed.includes(port)) inputs[port] = refs;
  next.inputs = inputs;
  return next;
}

/** A text card wired into a note cell becomes that cell's writer, with its one input port. */
export function withTextTarget(doc: WorkflowDoc, textId: string, noteId: string, cellId: string): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === textId);
  if (!n || n.kind !== 'text') return doc;
  const next: WorkflowNode = { ...n, textTarget: { nodeId: noteId, cellId } };
  delete next.textSource;
  const inputs = obj(n.inputs) ?? {};
  const port = 'image' in inputs ? 'image' : 'text';
  next.inputs = { [port]: list(inputs[port]) };
  return withNode(doc, next);
}

/** Unwired from its note, a text card goes back to supplying text. */
export function withoutTextTarget(doc: WorkflowDoc, textId: string): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === textId);
  if (!n || !('textTarget' in n)) return doc;
  return withNode(doc, withKind(n, 'text'));
}

/** Takes out the `index`th entry of a port. */
export function withoutInput(doc: WorkflowDoc, to: string, port: string, index: number): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === to);
  const inputs = obj(n?.inputs);
  if (!n || !inputs) return doc;
  return withNode(doc, { ...n, inputs: { ...inputs, [port]: list(inputs[port]).filter((_, i) => i !== index) } });
}

// ---- a loop's items and body

/** The port a loop's items go out of, and into its body's cards: text rows or pictures. */
export const loopItemPort = (loop: WorkflowNode) => (loop.loopMode === 'rows' ? 'text' : 'image');

/** A loop set to go through text rows or pictures; entries of its old item port go, as that port does. */
export function withLoopMode(n: WorkflowNode, mode: 'rows' | 'images'): WorkflowNode {
  const next: WorkflowNode = { ...n, loopMode: mode };
  const allowed = inputPortsOf(next);
  const inputs: Record<string, unknown> = {};
  for (const [port, refs] of Object.entries(obj(n.inputs) ?? {})) if (allowed.includes(port)) inputs[port] = refs;
  next.inputs = inputs;
  return next;
}

/** The item the loop starts from, 1 to 100; anything else leaves it to start from the first. */
export function withLoopStart(n: WorkflowNode, value: string): WorkflowNode {
  const k = Number(value);
  const next: WorkflowNode = { ...n };
  if (value.trim() !== '' && Number.isInteger(k) && k >= 1 && k <= 100) next.loopStartItem = k;
  else delete next.loopStartItem;
  return next;
}

/** The wire that puts `to` in the loop's body: the item port into the same port, else the other kind. */
function bodyWire(loop: WorkflowNode, to: WorkflowNode): { out: string; in: string } | null {
  const first = loopItemPort(loop);
  for (const p of [first, first === 'text' ? 'image' : 'text'])
    if (wireAllowed(loop, p, to, p)) return { out: p, in: p };
  return null;
}

/** The loop's body (every card after it) and the cards that could be wired in without a cycle. */
export function loopBodyOf(doc: WorkflowDoc, loopId: string, names = cardNames(doc)): WorkflowCardData['loop'] {
  const loop = doc.nodes.find((n) => n.id === loopId);
  if (!loop) return { body: [], candidates: [] };
  const deps = dependencies(doc);
  const below = downstreamOf(deps, [loopId]);
  const above = upstreamOf(deps, [loopId]);
  const body: LoopBodyCard[] = [];
  const candidates: LoopBodyCard[] = [];
  for (const n of doc.nodes) {
    const id = str(n.id) ?? '';
    if (id === loopId) continue;
    const card = { id, name: names.get(id) ?? id, direct: (deps.get(id) ?? []).includes(loopId) };
    if (below.has(id)) body.push(card);
    else if (!above.has(id) && bodyWire(loop, n)) candidates.push(card);
  }
  return { body, candidates };
}

/** Wires the loop's items into `to`, which joins the body. */
export function withBodyCard(doc: WorkflowDoc, loopId: string, to: string): WorkflowDoc {
  const loop = doc.nodes.find((n) => n.id === loopId);
  const target = doc.nodes.find((n) => n.id === to);
  const w = loop && target ? bodyWire(loop, target) : null;
  return w ? withWire(doc, loopId, w.out, to, w.in) : doc;
}

/** Takes every wire from the loop out of `to`. */
export function withoutBodyCard(doc: WorkflowDoc, loopId: string, to: string): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === to);
  const inputs = obj(n?.inputs);
  if (!n || !inputs) return doc;
  const kept: Record<string, unknown> = {};
  for (const [port, refs] of Object.entries(inputs))
    kept[port] = list(refs).filter((r) => obj(r)?.nodeId !== loopId || typeof obj(r)?.canvasNodeId === 'string');
  return withNode(doc, { ...n, inputs: kept });
}

export function withPosition(doc: WorkflowDoc, moved: Map<string, { x: number; y: number }>): WorkflowDoc {
  if (moved.size === 0) return doc;
  return {
    ...doc,
    nodes: doc.nodes.map((n) => {
      const at = moved.get(str(n.id) ?? '');
      return at ? { ...n, x: at.x, y: at.y } : n;
    }),
  };
}

/** The library pictures the document names, for their thumbnails. */
export function workflowAssetIds(doc: WorkflowDoc): string[] {
  const ids = new Set<string>();
  for (const n of doc.nodes)
    for (const refs of Object.values(obj(n.inputs) ?? {}))
      for (const r of list(refs)) {
        const id = str(obj(r)?.assetId);
        if (id) ids.add(id);
      }
  return [...ids];
}

// ---- drawing

/** Where a card's top left lies on the surface (the origin when the document does not say). */
const positionOf = (n: WorkflowNode) => ({
  x: typeof n.x === 'number' ? n.x : 0,
  y: typeof n.y === 'number' ? n.y : 0,
});

/** Where the document's cards lie on the surface, optionally only those whose element id is in `ids`. */
export function workflowRects(
  doc: WorkflowDoc | null,
  ids?: ReadonlySet<string>,
): { x: number; y: number; width: number; height: number }[] {
  if (!doc) return [];
  return doc.nodes
    .filter((n) => !ids || ids.has(elementIdOf(str(n.id) ?? '')))
    .map((n) => ({ ...positionOf(n), ...WORKFLOW_CARD }));
}

const HANDLE = 12;
/** Where the first port sits below the card's top, and the distance between ports. */
export const PORT_TOP = 214;
export const PORT_STEP = 30;

export const portY = (i: number) => PORT_TOP + i * PORT_STEP + HANDLE;

function handlesOf(n: WorkflowNode): NodeHandle[] {
  const ins = inputPortsOf(n).map((id, i) => ({
    id,
    type: 'target' as const,
    position: Position.Left,
    x: -HANDLE / 2,
    y: portY(i) - HANDLE / 2,
    width: HANDLE,
    height: HANDLE,
  }));
  const outs = outputPortsOf(n).map((id, i) => ({
    id,
    type: 'source' as const,
    position: Position.Right,
    x: WORKFLOW_CARD.width - HANDLE / 2,
    y: portY(i) - HANDLE / 2,
    width: HANDLE,
    height: HANDLE,
  }));
  return [...ins, ...outs];
}

// Above the canvas cards, which stack from 0 upwards.
const WORKFLOW_LAYER = 1_000_000;

export function workflowElements(doc: WorkflowDoc, readOnly: boolean): WorkflowElement[] {
  const names = cardNames(doc);
  return doc.nodes.map((n, i) => {
    return {
      id: elementIdOf(str(n.id) ?? ''),
      type: 'workflow',
      position: positionOf(n),
      width: WORKFLOW_CARD.width,
      height: WORKFLOW_CARD.height,
      zIndex: WORKFLOW_LAYER + i,
      draggable: !readOnly,
      handles: handlesOf(n),
      dragHandle: '.workflow-card-head',
      data: {
        node: n,
        name: names.get(str(n.id) ?? ''),
        ...(n.kind === 'loop' ? { loop: loopBodyOf(doc, str(n.id) ?? '', names) } : {}),
        readOnly,
        held: readOnly && activeRunHolding(doc, str(n.id) ?? '') !== null,
      },
    };
  });
}

export interface WireRef {
  kind: 'input' | 'target';
  to: string;
  port: string;
  index: number;
}

/** Node references and note targets as links; ids carry what deleting one must undo. */
export function workflowEdges(doc: WorkflowDoc): Edge<{ wire: WireRef }>[] {
  const ids = new Set(doc.nodes.map((n) => str(n.id)));
  const edges: Edge<{ wire: WireRef }>[] = [];
  for (const n of doc.nodes) {
    const to = str(n.id) ?? '';
    for (const [port, refs] of Object.entries(obj(n.inputs) ?? {}))
      list(refs).forEach((r, index) => {
        const ref = obj(r);
        const from = str(ref?.nodeId);
        if (!ref || !from || !ids.has(from) || typeof ref.canvasNodeId === 'string') return;
        edges.push({
          id: `wf-wire:${to}:${port}:${index}`,
          source: elementIdOf(from),
          sourceHandle: str(ref.portId),
          target: elementIdOf(to),
          targetHandle: port,
          className: 'edge-workflow',
          data: { wire: { kind: 'input', to, port, index } },
        });
      });
    const target = obj(n.textTarget);
    const note = str(target?.nodeId);
    if (n.kind === 'text' && note)
      edges.push({
        id: `wf-target:${to}`,
        source: elementIdOf(to),
        sourceHandle: CELLS_PORT,
        target: note,
        targetHandle: CELLS_PORT,
        className: 'edge-workflow',
        data: { wire: { kind: 'target', to, port: CELLS_PORT, index: 0 } },
      });
  }
  return edges;
}

/** What an entry of a port shows on its card when it is not drawn as a link. */
export function inputLabel(ref: unknown, port?: string): { text: string; assetId: string | null } {
  const r = obj(ref);
  if (typeof r?.assetId === 'string') return { text: '图片', assetId: r.assetId };
  if (typeof r?.groupId === 'string') return { text: `分组（${list(r.assetIds).length} 张）`, assetId: null };
  // A trigger watching a canvas card for new pictures.
  if (port === 'completion' && typeof r?.canvasNodeId === 'string') return { text: '画布卡片的新图片', assetId: null };
  if (typeof r?.canvasNodeId === 'string')
    return { text: r.cellId === '*' || r.cellId === '*text' ? '整张便签' : '便签单元格', assetId: null };
  return {
    text: `${str(r?.nodeId) ?? '?'} · ${PORT_TEXT[str(r?.portId) ?? ''] ?? str(r?.portId) ?? ''}`,
    assetId: null,
  };
}
