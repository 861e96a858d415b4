// An agent card's run as the workflow document keeps it: one run of one card in `runs`, so that
// everything guarding against active runs (deletion, moves, edits) sees it. Only handles are
// stored, never progress.
import { list, obj, str } from '../../common/payload';
import type { WorkflowDoc } from '../workflowDoc';

export interface AgentGenerationHandle {
  jobId: string;
  turnKey: string;
  /** Whether this window's or an earlier window's creation was sent. */
  started: boolean;
  answered: boolean;
}

export interface AgentStep {
  kind: 'agent';
  status: 'starting' | 'running' | 'done' | 'failed' | 'cancelled';
  requestId: string;
  transport: string;
  imageProvider: string;
  startedAt: number;
  /** By the agent's generation request id. */
  generations: Record<string, AgentGenerationHandle>;
  error?: string;
}

export interface AgentRun {
  id: string;
  threadId: string;
  status: 'running' | 'done' | 'failed' | 'stopped';
  nodeId: string;
  step: AgentStep;
}

// Finished runs beyond these are dropped so the document stays small.
const KEEP_FINISHED = 10;

const runsOf = (doc: WorkflowDoc): Record<string, unknown>[] => {
  if (Array.isArray(doc.runs)) return doc.runs.map((r) => obj(r) ?? {});
  const legacy = obj(doc.run);
  return legacy ? [legacy] : [];
};

const isActive = (r: Record<string, unknown>) => r.status === 'running' || r.status === 'waiting';

/** The document with the run of `nodeId` added; `locked` are the cards it reads. */
export function withNewRun(doc: WorkflowDoc, run: AgentRun, locked: string[]): WorkflowDoc {
  const runs = runsOf(doc);
  const finished = runs.filter((r) => !isActive(r));
  const drop = new Set(finished.slice(0, Math.max(0, finished.length - (KEEP_FINISHED - 1))));
  const record = {
    id: run.id,
    threadId: run.threadId,
    status: run.status,
    order: [run.nodeId],
    steps: { [run.nodeId]: run.step },
    writeNodeIds: [run.nodeId],
    lockedNodeIds: [...new Set([run.nodeId, ...locked])],
  };
  return { ...doc, runs: [...runs.filter((r) => !drop.has(r)), record], run: null };
}

export function withoutRun(doc: WorkflowDoc, runId: string): WorkflowDoc {
  return { ...doc, runs: runsOf(doc).filter((r) => r.id !== runId), run: null };
}

/** A change to one run's record; the document is unchanged when the run is gone. */
export function withRun(
  doc: WorkflowDoc,
  runId: string,
  change: (run: Record<string, unknown>) => Record<string, unknown>,
): WorkflowDoc {
  const runs = runsOf(doc);
  const at = runs.findIndex((r) => r.id === runId);
  if (at < 0) return doc;
  const next = runs.slice();
  next[at] = change(runs[at]);
  return { ...doc, runs: next, run: null };
}

export function withStep(doc: WorkflowDoc, runId: string, nodeId: string, change: (s: AgentStep) => AgentStep) {
  return withRun(doc, runId, (r) => {
    const step = readStep(obj(r.steps)?.[nodeId]);
    return step ? { ...r, steps: { ...(obj(r.steps) ?? {}), [nodeId]: change(step) } } : r;
  });
}

export function readStep(v: unknown): AgentStep | null {
  const s = obj(v);
  const requestId = str(s?.requestId);
  if (!s || s.kind !== 'agent' || !requestId) return null;
  const generations: Record<string, AgentGenerationHandle> = {};
  for (const [id, g] of Object.entries(obj(s.generations) ?? {})) {
    const h = obj(g);
    const jobId = str(h?.jobId);
    const turnKey = str(h?.turnKey);
    if (jobId && turnKey)
      generations[id] = { jobId, turnKey, started: h?.started === true, answered: h?.answered === true };
  }
  return {
    kind: 'agent',
    status: (str(s.status) ?? 'running') as AgentStep['status'],
    requestId,
    transport: str(s.transport) ?? 'codex-cli',
    imageProvider: str(s.imageProvider) ?? 'codex',
    startedAt: typeof s.startedAt === 'number' ? s.startedAt : 0,
    generations,
    ...(typeof s.error === 'string' ? { error: s.error } : {}),
  };
}

/** The active agent runs of a document: what a window opening the canvas takes up again. */
export function activeAgentRuns(doc: WorkflowDoc): AgentRun[] {
  const out: AgentRun[] = [];
  for (const r of runsOf(doc)) {
    if (r.status !== 'running') continue;
    const order = list(r.order);
    const nodeId = str(order[0]);
    if (order.length !== 1 || !nodeId) continue;
    const step = readStep(obj(r.steps)?.[nodeId]);
    const id = str(r.id);
    const threadId = str(r.threadId);
    if (step && id && threadId) out.push({ id, threadId, status: 'running', nodeId, step });
  }
  return out;
}

/** The latest run of a card, active or not. */
export function latestAgentRun(doc: WorkflowDoc, nodeId: string): AgentRun | null {
  const runs = runsOf(doc);
  for (let i = runs.length - 1; i >= 0; i--) {
    const r = runs[i];
    const order = list(r.order);
    if (order.length !== 1 || order[0] !== nodeId) continue;
    const step = readStep(obj(r.steps)?.[nodeId]);
    const id = str(r.id);
    if (!step || !id) continue;
    return {
      id,
      threadId: str(r.threadId) ?? '',
      status: (str(r.status) ?? 'running') as AgentRun['status'],
      nodeId,
      step,
    };
  }
  return null;
}

/** The card's outputs after a run: the text, its pictures and the generation sessions it asked for. */
export function withOutputs(
  doc: WorkflowDoc,
  nodeId: string,
  out: { text: string | null; assetIds: string[]; imageNodeIds: string[]; sessionNodeIds: string[] },
): WorkflowDoc {
  const nodes = doc.nodes.map((n) => {
    if (n.id !== nodeId) return n;
    const outputs: Record<string, unknown> = {};
    if (out.text !== null) outputs.text = { type: 'text', text: out.text, assetIds: out.assetIds };
    if (out.assetIds.length > 0 || out.imageNodeIds.length > 0)
      outputs.image = { type: 'image', assetIds: out.assetIds, nodeIds: out.imageNodeIds };
    if (out.sessionNodeIds.length > 0) outputs.session = { type: 'session', nodeIds: out.sessionNodeIds };
    return { ...n, outputs, resultNodeIds: out.imageNodeIds };
  });
  return { ...doc, nodes };
}
