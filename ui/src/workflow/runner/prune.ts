// Keeping the workflow document storable while runs come and go: the single run of older documents
// moved into the run list, old finished runs and old trigger keys let go (a document past the size
// limit could never be saved again), and a deleted card taken out of the runs that named it.
import { list, obj } from '../../common/payload';
import { withoutNode, type WorkflowDoc } from '../workflowDoc';
import { checkWorkflowDocument, isActiveStatus } from './validate';

export const KEEP_FINISHED_RUNS = 10;
export const KEEP_COMPLETION_KEYS = 2_000;

export const CARD_IN_RUN_DELETE = '卡片正在运行中，请先停止工作流再删除';
export const CARD_IN_RUN_KIND = '卡片正在运行中，请先停止工作流再更改类型';

type Run = Record<string, unknown>;

const runsOf = (doc: WorkflowDoc): Run[] => list(doc.runs).map((r) => obj(r) ?? {});

/** The single `run` of an older document joins `runs` (unless already there) and becomes null. */
export function withLegacyRunMoved(doc: WorkflowDoc): WorkflowDoc {
  const legacy = obj(doc.run);
  if (!legacy && Array.isArray(doc.runs)) return doc.run === null ? doc : { ...doc, run: null };
  const runs = Array.isArray(doc.runs) ? runsOf(doc) : [];
  if (legacy && !runs.some((r) => r.id === legacy.id)) runs.push(legacy);
  return { ...doc, runs, run: null };
}

const newness = (run: Run, at: number) => {
  const created = typeof run.createdAt === 'number' ? run.createdAt : -Infinity;
  return [created, at] as const;
};

/** Every active run stays; of the finished ones only the `keep` newest (kept in list order). */
export function withOldRunsDropped(doc: WorkflowDoc, keep = KEEP_FINISHED_RUNS): WorkflowDoc {
  const runs = runsOf(doc);
  const finished = runs.map((r, at) => ({ r, at })).filter(({ r }) => !isActiveStatus(r.status));
  if (finished.length <= keep) return doc;
  finished.sort((a, b) => {
    const [ca, ia] = newness(a.r, a.at);
    const [cb, ib] = newness(b.r, b.at);
    return cb - ca || ib - ia;
  });
  const dropped = new Set(finished.slice(keep).map(({ r }) => r));
  return { ...doc, runs: runs.filter((r) => !dropped.has(r)) };
}

/** A trigger remembers only its newest completion keys (they are appended in order). */
export function withCompletionKeysTrimmed(doc: WorkflowDoc, keep = KEEP_COMPLETION_KEYS): WorkflowDoc {
  let changed = false;
  const nodes = doc.nodes.map((n) => {
    const seen = n.completionSeen;
    if (!Array.isArray(seen) || seen.length <= keep) return n;
    changed = true;
    return { ...n, completionSeen: seen.slice(seen.length - keep) };
  });
  return changed ? { ...doc, nodes } : doc;
}

/** What every save goes through before it is checked. */
export function pruned(doc: WorkflowDoc): WorkflowDoc {
  return withCompletionKeysTrimmed(withOldRunsDropped(withLegacyRunMoved(doc)));
}

/** The active run that includes `nodeId` (in its order, its locks or its trigger queue), if any. */
export function activeRunHolding(doc: WorkflowDoc, nodeId: string): Run | null {
  const runs = Array.isArray(doc.runs) ? runsOf(doc) : obj(doc.run) ? [obj(doc.run)!] : [];
  for (const r of runs) {
    if (!isActiveStatus(r.status)) continue;
    if ([r.order, r.lockedNodeIds, r.triggerQueue].some((l) => list(l).includes(nodeId))) return r;
  }
  return null;
}

const without = (v: unknown, id: string) => list(v).filter((e) => e !== id);
function withoutKey(v: unknown, id: string): Record<string, unknown> {
  const o = { ...(obj(v) ?? {}) };
  delete o[id];
  return o;
}

/** A finished run with the card taken out of everything it names. */
function runWithoutCard(run: Run, id: string): Run {
  const next: Run = { ...run, order: without(run.order, id), steps: withoutKey(run.steps, id) };
  for (const key of ['lockedNodeIds', 'writeNodeIds', 'triggerQueue']) {
    if (Array.isArray(run[key])) next[key] = without(run[key], id);
  }
  const loop = obj(run.loop);
  if (loop && loop.nodeId === id) delete next.loop;
  else if (loop) {
    next.loop = {
      ...loop,
      bodyIds: without(loop.bodyIds, id),
      completed: list(loop.completed).map((c) => {
        const record = obj(c);
        if (!record) return c;
        return { ...record, outputs: withoutKey(record.outputs, id), steps: withoutKey(record.steps, id) };
      }),
    };
  }
  return next;
}

export type CardEdit = { ok: true; doc: WorkflowDoc } | { ok: false; error: string };

/**
 * Deletes a card. A card that an active run holds stays; each finished run loses the card, and a
 * finished run that is no longer valid without it is let go.
 */
export function withCardDeleted(doc: WorkflowDoc, id: string): CardEdit {
  if (activeRunHolding(doc, id)) return { ok: false, error: CARD_IN_RUN_DELETE };
  const moved = withLegacyRunMoved(doc);
  const next = withoutNode(moved, id);
  const runs = runsOf(moved).map((r) => (isActiveStatus(r.status) ? r : runWithoutCard(r, id)));
  // Each finished run is judged on its own against the remaining cards.
  return { ok: true, doc: withInvalidFinishedRunsDropped({ ...next, runs }) };
}

/** Lets go of each finished run that the document's cards no longer make valid. */
export function withInvalidFinishedRunsDropped(doc: WorkflowDoc): WorkflowDoc {
  const bare = { ...doc, runs: [] };
  const runs = runsOf(doc).filter((r) => isActiveStatus(r.status) || checkWorkflowDocument({ ...bare, runs: [r] }).ok);
  return { ...doc, runs };
}

type Card = WorkflowDoc['nodes'][number];

/** Changes a card's kind (`reshape` also clears what the old kind kept), unless an active run holds it. */
export function withCardKind(
  doc: WorkflowDoc,
  id: string,
  kind: string,
  reshape: (n: Card, kind: string) => Card = (n) => ({ ...n, kind }),
): CardEdit {
  if (activeRunHolding(doc, id)) return { ok: false, error: CARD_IN_RUN_KIND };
  return { ok: true, doc: { ...doc, nodes: doc.nodes.map((n) => (n.id === id ? reshape(n, kind) : n)) } };
}
