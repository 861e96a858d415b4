// Which cards a run takes and in what order, what it reads and writes, and whether it may start
// beside the runs already going. Pure: the document in, plain values out.
import { list, obj, str } from '../../common/payload';
import type { WorkflowDoc } from '../workflowDoc';
import { runName } from '../names';
import { isActiveStatus, type WorkflowNode, type WorkflowRun } from './types';

/** `cards`: exactly the given cards (those just inserted from a template), in dependency order. */
export type RunMode = 'all' | 'one' | 'from' | 'cards';

const idOf = (n: WorkflowNode) => str(n.id) ?? '';

/** Runs as the document lists them, with a legacy single `run` after them. */
export function runsOf(doc: WorkflowDoc): WorkflowRun[] {
  const runs = Array.isArray(doc.runs) ? (doc.runs as WorkflowRun[]) : [];
  // An older document's single run joins the list, even beside one, so that it is never lost.
  const legacy = obj(doc.run) as WorkflowRun | null;
  return legacy && !runs.some((r) => r.id === legacy.id) ? [...runs, legacy] : runs;
}

export const orderOf = (r: WorkflowRun): string[] => (Array.isArray(r.order) ? r.order : []);
export const lockedOf = (r: WorkflowRun): string[] => (Array.isArray(r.lockedNodeIds) ? r.lockedNodeIds : orderOf(r));
export const writtenOf = (r: WorkflowRun): string[] => (Array.isArray(r.writeNodeIds) ? r.writeNodeIds : orderOf(r));
/** Runs this runner made carry their window; the agent card keeps its own runs and takes them up itself. */
export const isRunnerRun = (r: WorkflowRun) => typeof r.driverWindow === 'string';

/** The writer of a note cell as the back end resolves it: a text card first, else a card whose results hold the note. */
function cellWriter(nodes: WorkflowNode[], noteId: string, cellId: unknown): string | null {
  for (const n of nodes) {
    const t = obj(n.textTarget);
    if (n.kind !== 'text' || !t || t.nodeId !== noteId) continue;
    if (t.cellId === cellId || list(t.cellIds).includes(cellId)) return idOf(n);
  }
  for (const n of nodes) if (list(n.resultNodeIds).includes(noteId)) return idOf(n);
  return null;
}

/** Each card's dependencies (the cards whose results it reads), in the back end's sense. */
export function dependencies(doc: WorkflowDoc): Map<string, string[]> {
  const deps = new Map<string, string[]>();
  const writersOfNote = new Map<string, string[]>();
  for (const n of doc.nodes) {
    const t = obj(n.textTarget);
    const note = str(t?.nodeId);
    if (n.kind === 'text' && note) writersOfNote.set(note, [...(writersOfNote.get(note) ?? []), idOf(n)]);
  }
  for (const n of doc.nodes) {
    const out = new Set<string>();
    for (const [port, refs] of Object.entries(obj(n.inputs) ?? {})) {
      if (port === 'completion') continue;
      for (const raw of list(refs)) {
        const r = obj(raw);
        if (!r || typeof r.groupId === 'string' || typeof r.assetId === 'string') continue;
        const note = str(r.canvasNodeId);
        if (note === null) {
          const from = str(r.nodeId);
          if (from) out.add(from);
          continue;
        }
        if (r.cellId === '*' || r.cellId === '*text') for (const w of writersOfNote.get(note) ?? []) out.add(w);
        const w = cellWriter(doc.nodes, note, r.cellId);
        if (w) out.add(w);
      }
    }
    out.delete(idOf(n));
    deps.set(idOf(n), [...out]);
  }
  return deps;
}

/** Every card in dependency order, ties kept in document order. Cards caught in a cycle are left out. */
export function topoOrder(doc: WorkflowDoc, deps = dependencies(doc)): string[] {
  const position = new Map(doc.nodes.map((n, i) => [idOf(n), i]));
  const waiting = new Map<string, number>();
  const dependents = new Map<string, string[]>();
  for (const [id, ds] of deps) {
    const known = ds.filter((d) => position.has(d));
    waiting.set(id, known.length);
    for (const d of known) dependents.set(d, [...(dependents.get(d) ?? []), id]);
  }
  // A small binary heap by document position keeps 500 cards cheap.
  const heap: number[] = [];
  const push = (p: number) => {
    heap.push(p);
    for (let i = heap.length - 1; i > 0;) {
      const up = (i - 1) >> 1;
      if (heap[up] <= heap[i]) break;
      [heap[up], heap[i]] = [heap[i], heap[up]];
      i = up;
    }
  };
  const pop = () => {
    const top = heap[0];
    const last = heap.pop()!;
    if (heap.length > 0) {
      heap[0] = last;
      for (let i = 0; ;) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        if (l < heap.length && heap[l] < heap[m]) m = l;
        if (r < heap.length && heap[r] < heap[m]) m = r;
        if (m === i) break;
        [heap[m], heap[i]] = [heap[i], heap[m]];
        i = m;
      }
    }
    return top;
  };
  for (const [id, w] of waiting) if (w === 0) push(position.get(id)!);
  const order: string[] = [];
  while (heap.length > 0) {
    const id = idOf(doc.nodes[pop()]);
    order.push(id);
    for (const d of dependents.get(id) ?? []) {
      const left = waiting.get(d)! - 1;
      waiting.set(d, left);
      if (left === 0) push(position.get(d)!);
    }
  }
  return order;
}

/** `ids` and every card reached from them along `edges`. */
function reachedFrom(edges: Map<string, string[]>, ids: string[]): Set<string> {
  const seen = new Set(ids);
  const todo = [...ids];
  while (todo.length > 0)
    for (const d of edges.get(todo.pop()!) ?? [])
      if (!seen.has(d)) {
        seen.add(d);
        todo.push(d);
      }
  return seen;
}

/** The cards that depend on `ids`, directly or not (the given cards included). */
export function downstreamOf(deps: Map<string, string[]>, ids: string[]): Set<string> {
  const dependents = new Map<string, string[]>();
  for (const [id, ds] of deps) for (const d of ds) dependents.set(d, [...(dependents.get(d) ?? []), id]);
  return reachedFrom(dependents, ids);
}

/** The cards `ids` depend on, directly or not (the given cards included). */
export const upstreamOf = (deps: Map<string, string[]>, ids: string[]): Set<string> => reachedFrom(deps, ids);

/** Cards that never run as steps: planners are assistants, triggers only start other runs. */
const runnable = (n: WorkflowNode | undefined) => !!n && n.kind !== 'planner' && n.kind !== 'trigger';

export interface RunPlan {
  order: string[];
  lockedNodeIds: string[];
  writeNodeIds: string[];
}

export const NOTHING_TO_RUN = '没有可运行的卡片';
export const NEEDS_UPSTREAM = '请先运行上游卡片，这张卡片需要它们的结果';

/**
 * The order of a run started in `mode` (from `nodeId` for "one" and "from", over `nodeIds` for
 * "cards"), or why it can't start.
 */
export function planRun(
  doc: WorkflowDoc,
  mode: RunMode,
  nodeId?: string,
  nodeIds: readonly string[] = [],
): RunPlan | { error: string } {
  const deps = dependencies(doc);
  const byId = new Map(doc.nodes.map((n) => [idOf(n), n]));
  const all = topoOrder(doc, deps);
  let chosen: Set<string>;
  if (mode === 'all') chosen = new Set(all);
  else if (mode === 'cards') chosen = new Set(nodeIds);
  else if (mode === 'from') chosen = downstreamOf(deps, [nodeId ?? '']);
  else {
    const n = byId.get(nodeId ?? '');
    // A loop runs with its body; anything else alone, on what its upstream cards left.
    chosen = n?.kind === 'loop' ? downstreamOf(deps, [idOf(n)]) : new Set([nodeId ?? '']);
  }
  const order = all.filter((id) => chosen.has(id) && runnable(byId.get(id)));
  if (order.length === 0) return { error: NOTHING_TO_RUN };
  const inRun = new Set(order);
  const locked = new Set(order);
  for (const id of order)
    for (const d of deps.get(id) ?? [])
      if (!inRun.has(d)) {
        locked.add(d);
        const up = byId.get(d);
        if (mode === 'one' && runnable(up) && up?.kind !== 'text' && Object.keys(obj(up?.outputs) ?? {}).length === 0)
          return { error: NEEDS_UPSTREAM };
      }
  return { order, lockedNodeIds: [...locked], writeNodeIds: order };
}

/** The active run that a new run with these sets would collide with, if any. */
export function overlappingRun(doc: WorkflowDoc, plan: RunPlan, exceptId?: string): WorkflowRun | null {
  const locked = new Set(plan.lockedNodeIds);
  const written = new Set(plan.writeNodeIds);
  for (const r of runsOf(doc)) {
    if (r.id === exceptId || !isActiveStatus(r.status)) continue;
    if (writtenOf(r).some((id) => locked.has(id)) || lockedOf(r).some((id) => written.has(id))) return r;
  }
  return null;
}

export const overlapText = (doc: WorkflowDoc, r: WorkflowRun) =>
  `这些卡片正在被工作流的${runName(runsOf(doc), r.id)}使用，请等它结束或先停止它`;

/** The cards of a loop's body: those after the loop in the run that depend on it. */
export function loopBody(doc: WorkflowDoc, order: string[], loopId: string): string[] {
  const below = downstreamOf(dependencies(doc), [loopId]);
  return order.filter((id) => id !== loopId && below.has(id));
}

/** The cards a trigger starts: those wired to its signal, and what follows them. */
export function triggerTargets(doc: WorkflowDoc, triggerId: string): string[] {
  const direct = doc.nodes
    .filter((n) => list(obj(n.inputs)?.signal).some((r) => obj(r)?.nodeId === triggerId))
    .map(idOf);
  return direct;
}

/** Plans a trigger's run: its signalled cards and what follows them. */
export function planTriggerRun(doc: WorkflowDoc, triggerId: string): RunPlan | { error: string } {
  const deps = dependencies(doc);
  const chosen = downstreamOf(deps, triggerTargets(doc, triggerId));
  chosen.delete(triggerId);
  const byId = new Map(doc.nodes.map((n) => [idOf(n), n]));
  const order = topoOrder(doc, deps).filter((id) => chosen.has(id) && runnable(byId.get(id)));
  if (order.length === 0) return { error: NOTHING_TO_RUN };
  const inRun = new Set(order);
  const locked = new Set(order);
  for (const id of order) for (const d of deps.get(id) ?? []) if (!inRun.has(d) && d !== triggerId) locked.add(d);
  return { order, lockedNodeIds: [...locked], writeNodeIds: order };
}

/**
 * The canvas nodes a card made, less those its own inputs read: listing a note the card also reads
 * would make the card its own writer, and the document a cycle.
 */
export function resultIdsFor(node: WorkflowNode, made: string[]): string[] {
  const read = new Set<string>();
  for (const refs of Object.values(obj(node.inputs) ?? {}))
    for (const r of list(refs)) {
      const c = str(obj(r)?.canvasNodeId);
      if (c) read.add(c);
    }
  return [...new Set(made)].filter((id) => !read.has(id));
}
