// The runner's decisions, apart from any waiting: the workflow document and one event in, the
// next document and what must be done about it out. Runs live in the document itself, so a window
// that opens it later can take them up where they are.
import { list, obj, str } from '../../common/payload';
import type { WorkflowDoc } from '../workflowDoc';
import {
  isRunnerRun,
  loopBody,
  overlappingRun,
  overlapText,
  planRun,
  planTriggerRun,
  resultIdsFor,
  runsOf,
  type RunMode,
  type RunPlan,
} from './plan';
import { canvasNodesWatchedBy, pictureKey } from './canvasPictures';
import {
  isActiveStatus,
  type LoopItem,
  type Outputs,
  type StepHandle,
  type StepOutcome,
  type StepRecord,
  type WorkflowNode,
  type WorkflowRun,
} from './types';

export interface RunnerCtx {
  now: number;
  newId: () => string;
  /** This window's id: the runs it starts or takes over record it as their driver. */
  window: string;
}

export type RunnerEvent =
  | { type: 'start'; mode: RunMode; nodeId?: string; nodeIds?: string[]; threadId: string }
  | { type: 'handle'; runId: string; nodeId: string; handle: StepHandle; nodePatch?: Partial<WorkflowNode> }
  | { type: 'ended'; runId: string; nodeId: string; outcome: StepOutcome }
  | { type: 'loopReady'; runId: string; nodeId: string; items: LoopItem[]; notice?: string }
  | { type: 'stop'; runId: string }
  | { type: 'continue'; runId: string }
  /** The person ends a waiting step (a confirmed draft, a skip) with these outputs; the run goes on. */
  | { type: 'settle'; runId: string; nodeId: string; outputs: Outputs }
  /** Takes up the active runs whose driving window is not among `alive`. */
  | { type: 'adopt'; alive: string[] }
  /** Pictures a canvas node got since this window last looked; triggers watching it fire per picture. */
  | { type: 'pictures'; canvasNodeId: string; assetIds: string[]; threadId: string };

export type Effect =
  | { type: 'save' }
  | { type: 'step'; runId: string; nodeId: string; resume: boolean }
  | { type: 'cancel'; runId: string; nodeId: string; handle: StepHandle }
  /** Late results of these runs are to be dropped and their polling ended. */
  | { type: 'abort'; runId: string }
  | { type: 'refused'; text: string };

export interface Reduced {
  doc: WorkflowDoc;
  effects: Effect[];
}

export const TRIGGER_LIMIT = 9999;
export const TRIGGER_LIMIT_TEXT = `触发次数已达上限 ${TRIGGER_LIMIT}，触发器已停止`;
export const START_BEYOND_ITEMS = '循环的起始项超出了条目数';
export const KEEP_FINISHED_RUNS = 10;
export const KEEP_COMPLETIONS = 2000;

const idOf = (n: WorkflowNode) => str(n.id) ?? '';

/** A working copy: runs and nodes are replaced, never changed in place. */
class Draft {
  runs: WorkflowRun[];
  nodes: WorkflowNode[];
  effects: Effect[] = [];
  constructor(
    readonly base: WorkflowDoc,
    readonly ctx: RunnerCtx,
  ) {
    this.runs = runsOf(base).slice();
    this.nodes = base.nodes;
  }
  doc(): WorkflowDoc {
    return { ...this.base, nodes: this.nodes, runs: this.runs, run: null };
  }
  run(id: string) {
    return this.runs.find((r) => r.id === id) ?? null;
  }
  setRun(r: WorkflowRun) {
    const at = this.runs.findIndex((x) => x.id === r.id);
    if (at < 0) this.runs.push(r);
    else this.runs[at] = r;
  }
  node(id: string) {
    return this.nodes.find((n) => n.id === id) ?? null;
  }
  setNode(n: WorkflowNode) {
    this.nodes = this.nodes.map((x) => (x.id === n.id ? n : x));
  }
}

function setStep(r: WorkflowRun, nodeId: string, step: StepRecord): WorkflowRun {
  return { ...r, steps: { ...r.steps, [nodeId]: step } };
}

function newRun(d: Draft, plan: RunPlan, threadId: string): WorkflowRun {
  const steps: Record<string, StepRecord> = {};
  for (const id of plan.order) steps[id] = { status: 'pending' };
  return {
    id: d.ctx.newId(),
    threadId,
    status: 'running',
    order: plan.order,
    steps,
    lockedNodeIds: plan.lockedNodeIds,
    writeNodeIds: plan.writeNodeIds,
    triggerQueue: [],
    driverWindow: d.ctx.window,
    createdAt: d.ctx.now,
  };
}

const isDone = (s: StepRecord | undefined) => s?.status === 'done';
const inFlight = (s: StepRecord | undefined) => s?.status === 'starting' || s?.status === 'running';

/** Starts the next step of a running run, or finishes the run when nothing is left. */
function advance(d: Draft, runId: string) {
  let r = d.run(runId);
  if (!r || r.status !== 'running') return;
  const loop = r.loop;
  const loopStep = loop ? r.steps[loop.nodeId] : undefined;
  // While a loop goes through its items only its body runs.
  if (loop && loopStep?.status === 'running' && loop.items) {
    const body = loop.bodyIds;
    if (body.some((id) => inFlight(r!.steps[id]))) return;
    const next = body.find((id) => !isDone(r!.steps[id]));
    if (next) return startStep(d, r, next);
    // The item is finished: record it and go on with the next, or end the loop.
    const outputs: Record<string, Outputs> = {};
    const steps: Record<string, StepRecord> = {};
    for (const id of body) {
      outputs[id] = (obj(d.node(id)?.outputs) ?? {}) as Outputs;
      steps[id] = { status: 'done' };
    }
    const completed = [...loop.completed, { outputs, steps }];
    const n = loop.items.length;
    const s = (loop.startIndex ?? 0) + completed.length;
    if (s < n) {
      const reset = { ...r.steps };
      for (const id of body) reset[id] = { status: 'pending' };
      r = { ...r, steps: reset, loop: { ...loop, completed, index: s } };
      d.setRun(r);
      return advance(d, runId);
    }
    r = setStep({ ...r, loop: { ...loop, completed, index: n - 1 } }, loop.nodeId, { ...loopStep, status: 'done' });
    d.setRun(r);
  }
  const body = new Set(r.loop?.bodyIds ?? []);
  const loopFinished = r.loop ? isDone(r.steps[r.loop.nodeId]) : false;
  const cur = r;
  if (cur.order.some((id) => inFlight(cur.steps[id]))) return;
  const next = cur.order.find((id) => !isDone(cur.steps[id]) && !(loopFinished && body.has(id)));
  if (next) return startStep(d, r, next);
  finishRun(d, { ...r, status: 'done' });
}

function startStep(d: Draft, r: WorkflowRun, nodeId: string) {
  d.setRun(setStep(r, nodeId, { status: 'starting', startedAt: d.ctx.now }));
  d.effects.push({ type: 'step', runId: r.id, nodeId, resume: false });
}

/** A run reached its end: the triggers it held back get their turn, and old runs are let go. */
function finishRun(d: Draft, r: WorkflowRun) {
  const queued = list(r.triggerQueue).filter((x): x is string => typeof x === 'string');
  d.setRun({ ...r, triggerQueue: [] });
  for (const t of queued) fireTrigger(d, t, r.threadId);
  pruneRuns(d);
}

function pruneRuns(d: Draft) {
  const finished = d.runs.filter((r) => !isActiveStatus(r.status));
  if (finished.length <= KEEP_FINISHED_RUNS) return;
  const drop = new Set(finished.slice(0, finished.length - KEEP_FINISHED_RUNS));
  d.runs = d.runs.filter((r) => !drop.has(r));
}

function fireTrigger(d: Draft, triggerId: string, threadId: string) {
  const doc = d.doc();
  const plan = planTriggerRun(doc, triggerId);
  if ('error' in plan) return;
  const busy = overlappingRun(doc, plan);
  if (busy) {
    const queue = list(busy.triggerQueue).filter((x): x is string => typeof x === 'string');
    if (!queue.includes(triggerId)) d.setRun({ ...busy, triggerQueue: [...queue, triggerId] });
    return;
  }
  const r = newRun(d, plan, threadId);
  d.setRun(r);
  advance(d, r.id);
}

/**
 * One completion arrives at a trigger: a key it has not seen is counted and fires it (true); a
 * seen one does nothing; past the limit the trigger stops and says why.
 */
function complete(d: Draft, triggerId: string, key: string): boolean {
  const cur = d.node(triggerId)!;
  const seen = list(cur.completionSeen).filter((x): x is string => typeof x === 'string');
  if (seen.includes(key)) return false;
  const count = typeof cur.triggerCount === 'number' ? cur.triggerCount : 0;
  if (count >= TRIGGER_LIMIT) {
    if (cur.triggerStopped !== TRIGGER_LIMIT_TEXT) d.setNode({ ...cur, triggerStopped: TRIGGER_LIMIT_TEXT });
    return false;
  }
  d.setNode({ ...cur, completionSeen: [...seen, key].slice(-KEEP_COMPLETIONS), triggerCount: count + 1 });
  return true;
}

/** A finished step's outputs arrive at the triggers watching it; each new completion fires once. */
function noteCompletions(d: Draft, r: WorkflowRun, nodeId: string, outputs: Outputs) {
  const item = r.loop && r.loop.bodyIds.includes(nodeId) ? `:${r.loop.index}` : '';
  const fired: string[] = [];
  for (const t of d.nodes) {
    if (t.kind !== 'trigger') continue;
    for (const raw of list(obj(t.inputs)?.completion)) {
      const ref = obj(raw);
      const port = str(ref?.portId);
      if (ref?.nodeId !== nodeId || !port) continue;
      if (!(port in outputs) && !(port === 'iteration' && item)) continue;
      if (complete(d, idOf(t), `${r.id}:${nodeId}:${port}${item}`)) fired.push(idOf(t));
    }
  }
  for (const t of fired) fireTrigger(d, t, r.threadId);
}

/** New pictures on a canvas node: each fires the triggers wired from it once. */
function pictures(d: Draft, e: Extract<RunnerEvent, { type: 'pictures' }>) {
  const before = d.nodes;
  const watching = d.nodes.filter((t) => canvasNodesWatchedBy(t).includes(e.canvasNodeId));
  for (const assetId of e.assetIds)
    for (const t of watching)
      if (complete(d, idOf(t), pictureKey(e.canvasNodeId, assetId))) fireTrigger(d, idOf(t), e.threadId);
  return d.nodes !== before;
}

function start(d: Draft, e: Extract<RunnerEvent, { type: 'start' }>) {
  const doc = d.doc();
  let plan = planRun(doc, e.mode, e.nodeId, e.nodeIds);
  if ('error' in plan) return d.effects.push({ type: 'refused', text: plan.error });
  if (e.mode === 'all' || e.mode === 'cards') {
    // Cards behind a trigger run when it fires, not with everything else.
    const signalled = new Set<string>();
    for (const n of doc.nodes)
      if (n.kind === 'trigger') {
        const p = planTriggerRun(doc, idOf(n));
        if (!('error' in p)) for (const id of p.order) signalled.add(id);
      }
    const order = plan.order.filter((id) => !signalled.has(id));
    if (order.length > 0 && order.length < plan.order.length) {
      const kept = new Set(order);
      plan = {
        order,
        writeNodeIds: order,
        lockedNodeIds: plan.lockedNodeIds.filter((id) => kept.has(id) || !signalled.has(id)),
      };
    }
  }
  const busy = overlappingRun(doc, plan);
  if (busy) return d.effects.push({ type: 'refused', text: overlapText(doc, busy) });
  const r = newRun(d, plan, e.threadId);
  d.setRun(r);
  advance(d, r.id);
}

function ended(d: Draft, e: Extract<RunnerEvent, { type: 'ended' }>) {
  const r = d.run(e.runId);
  const step = r?.steps[e.nodeId];
  // Results that arrive after a stop, or for a step that was started again since, are dropped.
  if (!r || r.status !== 'running' || !inFlight(step)) return false;
  const o = e.outcome;
  if (o.status === 'failed') {
    const failed = setStep(r, e.nodeId, { ...step!, status: 'failed', error: o.error });
    finishRun(d, { ...failed, status: 'failed', error: o.error });
    return true;
  }
  if (o.status === 'waiting') {
    d.setRun({ ...setStep(r, e.nodeId, { ...step!, status: 'waiting', reason: o.reason }), status: 'waiting' });
    return true;
  }
  stepDone(d, r, e.nodeId, o.outputs, o.resultNodeIds);
  return true;
}

/** A step finished with its outputs: they go on the card, to the triggers, and the run goes on. */
function stepDone(d: Draft, r: WorkflowRun, nodeId: string, outputs: Outputs, resultNodeIds?: string[]) {
  const node = d.node(nodeId);
  if (node) {
    const next: WorkflowNode = { ...node, outputs };
    if (resultNodeIds) next.resultNodeIds = resultIdsFor(node, resultNodeIds);
    d.setNode(next);
  }
  const done = setStep(r, nodeId, { ...r.steps[nodeId], status: 'done' });
  d.setRun(done);
  noteCompletions(d, done, nodeId, outputs);
  advance(d, r.id);
}

function settle(d: Draft, e: Extract<RunnerEvent, { type: 'settle' }>) {
  const r = d.run(e.runId);
  if (!r || r.status !== 'waiting' || r.steps[e.nodeId]?.status !== 'waiting') return false;
  const step = { ...r.steps[e.nodeId] };
  delete step.reason;
  stepDone(d, { ...setStep(r, e.nodeId, step), status: 'running', driverWindow: d.ctx.window }, e.nodeId, e.outputs);
  return true;
}

function loopReady(d: Draft, e: Extract<RunnerEvent, { type: 'loopReady' }>) {
  const r = d.run(e.runId);
  const step = r?.steps[e.nodeId];
  if (!r || r.status !== 'running' || !inFlight(step)) return false;
  const node = d.node(e.nodeId);
  const first = typeof node?.loopStartItem === 'number' ? node.loopStartItem : 1;
  const startIndex = Math.max(0, Math.floor(first) - 1);
  if (e.items.length === 0 || startIndex >= e.items.length) {
    const text = e.items.length === 0 ? '循环没有可处理的条目' : START_BEYOND_ITEMS;
    finishRun(d, {
      ...setStep(r, e.nodeId, { ...step!, status: 'failed', error: text }),
      status: 'failed',
      error: text,
    });
    return true;
  }
  const bodyIds = loopBody(d.doc(), r.order, e.nodeId);
  const steps = { ...r.steps, [e.nodeId]: { ...step!, status: 'running' as const } };
  for (const id of bodyIds) steps[id] = { status: 'pending' };
  d.setRun({
    ...r,
    steps,
    ...(e.notice ? { notice: e.notice } : {}),
    loop: { nodeId: e.nodeId, bodyIds, index: startIndex, startIndex, completed: [], items: e.items },
  });
  if (bodyIds.length === 0) {
    // Nothing to repeat: the loop is finished as soon as it has its items.
    const cur = d.run(e.runId)!;
    const rest = setStep(cur, e.nodeId, { ...step!, status: 'done' });
    delete rest.loop;
    d.setRun(rest);
  }
  advance(d, e.runId);
  return true;
}

function stop(d: Draft, runId: string) {
  const r = d.run(runId);
  if (!r || !isActiveStatus(r.status)) return false;
  const steps = { ...r.steps };
  const cancels: Effect[] = [];
  for (const [id, s] of Object.entries(obj(r.steps) ?? {}) as [string, StepRecord][])
    if (inFlight(s) || s.status === 'waiting') {
      steps[id] = { ...s, status: 'cancelled' };
      if (s.handle) cancels.push({ type: 'cancel', runId, nodeId: id, handle: s.handle });
    }
  finishRun(d, { ...r, status: 'stopped', steps });
  d.effects.push({ type: 'abort', runId }, ...cancels);
  return true;
}

function resume(d: Draft, runId: string) {
  const r = d.run(runId);
  if (!r || !isRunnerRun(r) || r.status === 'running' || r.status === 'done') return false;
  const plan = { order: r.order, lockedNodeIds: r.lockedNodeIds ?? r.order, writeNodeIds: r.writeNodeIds ?? r.order };
  const busy = overlappingRun(d.doc(), plan, runId);
  if (busy) {
    d.effects.push({ type: 'refused', text: overlapText(d.doc(), busy) });
    return false;
  }
  // Everything unfinished starts afresh, with new handles.
  const steps: Record<string, StepRecord> = {};
  for (const [id, s] of Object.entries(r.steps)) steps[id] = s.status === 'done' ? s : { status: 'pending' };
  if (r.loop && !isDone(steps[r.loop.nodeId]) && r.loop.items) steps[r.loop.nodeId] = { status: 'running' };
  const next: WorkflowRun = { ...r, status: 'running', steps, driverWindow: d.ctx.window };
  delete next.error;
  d.setRun(next);
  advance(d, runId);
  return true;
}

function adopt(d: Draft, alive: string[]) {
  let changed = false;
  for (const r of d.runs.slice()) {
    if (!isActiveStatus(r.status) || !isRunnerRun(r) || r.driverWindow === d.ctx.window) continue;
    if (alive.includes(r.driverWindow!)) continue;
    changed = true;
    let taken: WorkflowRun = { ...r, driverWindow: d.ctx.window };
    for (const [id, s] of Object.entries(r.steps)) {
      if (!inFlight(s)) continue;
      // A loop going through its items keeps its place; its body steps are taken up below.
      if (r.loop?.nodeId === id && r.loop.items) continue;
      if (s.handle) d.effects.push({ type: 'step', runId: r.id, nodeId: id, resume: true });
      // Without a saved handle nothing was sent: the step starts as new.
      else taken = setStep(taken, id, { status: 'pending' });
    }
    d.setRun(taken);
    advance(d, r.id);
  }
  return changed;
}

export function reduce(doc: WorkflowDoc, e: RunnerEvent, ctx: RunnerCtx): Reduced {
  const d = new Draft(doc, ctx);
  let changed = true;
  switch (e.type) {
    case 'start':
      start(d, e);
      changed = d.effects.every((x) => x.type !== 'refused');
      break;
    case 'handle': {
      const r = d.run(e.runId);
      const step = r?.steps[e.nodeId];
      if (!r || r.status !== 'running' || !inFlight(step)) {
        changed = false;
        break;
      }
      d.setRun(setStep(r, e.nodeId, { ...step!, status: 'running', handle: e.handle }));
      if (e.nodePatch) {
        const n = d.node(e.nodeId);
        if (n) d.setNode({ ...n, ...e.nodePatch });
      }
      break;
    }
    case 'ended':
      changed = ended(d, e);
      break;
    case 'loopReady':
      changed = loopReady(d, e);
      break;
    case 'stop':
      // Stopped is saved first, then the work is cancelled.
      return stop(d, e.runId) ? { doc: d.doc(), effects: [{ type: 'save' }, ...d.effects] } : { doc, effects: [] };
    case 'continue':
      changed = resume(d, e.runId);
      break;
    case 'settle':
      changed = settle(d, e);
      break;
    case 'adopt':
      changed = adopt(d, e.alive);
      break;
    case 'pictures':
      changed = pictures(d, e);
      break;
  }
  if (!changed) return { doc, effects: d.effects.filter((x) => x.type === 'refused') };
  // The save goes before any step, so a step's record is stored before its work is sent.
  return { doc: d.doc(), effects: [{ type: 'save' }, ...d.effects] };
}

/** The active runs this window drives. */
export const drivenBy = (doc: WorkflowDoc, window: string) =>
  runsOf(doc).filter((r) => isActiveStatus(r.status) && r.driverWindow === window);
