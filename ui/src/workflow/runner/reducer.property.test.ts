// Random sequences of runner events: every document the reducer makes on the way must be one the
// back end stores (the page check mirrors its rules), so the runner's saves are never refused.
import { describe, expect, it } from 'vitest';
import type { WorkflowDoc } from '../workflowDoc';
import { runsOf } from './plan';
import { reduce, type RunnerEvent } from './reducer';
import type { Outputs, StepOutcome, WorkflowNode } from './types';
import { wiredCard } from './testDocs';
import { checkWorkflowDocument } from './validate';

const card = (id: string, kind: string, inputs: Record<string, unknown[]> = {}, extra: Partial<WorkflowNode> = {}) =>
  wiredCard<WorkflowNode>(id, kind, inputs, extra);
const ref = (nodeId: string, portId = 'text') => ({ nodeId, portId });

/** Every card kind the runner orders, with a loop, a trigger (also on a canvas picture), note writers and a planner. */
const BOARD: WorkflowDoc = {
  schema_version: 1,
  nodes: [
    card('t', 'text', {}, { textSource: 'text-t', prompt: '猫' }),
    card('g', 'generation', { text: [ref('t')], image: [{ assetId: 'A' }] }),
    card('d', 'instruction', { image: [ref('g', 'image')] }),
    card('w', 'text', { text: [ref('d')] }, { textTarget: { nodeId: 'note', cellId: 'c1' } }),
    card('r', 'instruction', { text: [{ canvasNodeId: 'note', cellId: '*text' }] }, { action: 'reuse' }),
    card('L', 'loop', { text: [ref('t')] }, { loopMode: 'rows', loopStartItem: 2 }),
    card('b1', 'generation', { text: [ref('L')] }),
    card('b2', 'text', { text: [ref('b1')] }, { textTarget: { nodeId: 'note2', cellId: 'c1' } }),
    card(
      'T',
      'trigger',
      { completion: [ref('g', 'image'), ref('b1', 'image'), { canvasNodeId: 'pic', cellId: 'image' }] },
      { triggerCount: 0, completionSeen: [] },
    ),
    card('s', 'generation', { signal: [{ nodeId: 'T', portId: 'signal' }] }),
    card('p', 'planner', {}, { outputs: {} }),
    card('x', 'agent'),
  ],
  runs: [],
};

function random(seed: number) {
  let a = seed;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const outputsFor = (nodeId: string, n: number): Outputs =>
  nodeId.startsWith('b1') || nodeId === 'g' || nodeId === 's'
    ? { image: { type: 'image', assetIds: [`A${n}`], nodeIds: [`gen-output:${n}`] } }
    : { text: { type: 'text', text: `第${n}段` } };

function nextEvent(doc: WorkflowDoc, rnd: () => number, n: number): RunnerEvent {
  const pick = <T>(xs: T[]) => xs[Math.floor(rnd() * xs.length)];
  const runs = runsOf(doc);
  const inFlight = runs.flatMap((r) =>
    Object.entries(r.steps)
      .filter(([, s]) => r.status === 'running' && (s.status === 'starting' || s.status === 'running'))
      .map(([id]) => ({ runId: r.id, nodeId: id })),
  );
  const roll = rnd();
  if (inFlight.length > 0 && roll < 0.6) {
    const s = pick(inFlight);
    if (s.nodeId === 'L') {
      const count = Math.floor(rnd() * 5);
      return {
        type: 'loopReady',
        ...s,
        items: Array.from({ length: count }, (_, i) => ({ text: `行${i}`, assetIds: [] })),
      };
    }
    const r = rnd();
    if (r < 0.15)
      return { type: 'handle', ...s, handle: { jobId: `J${n}` }, nodePatch: { sessionNodeIds: [`gen-prompt:${n}`] } };
    const outcome: StepOutcome =
      r < 0.8
        ? { status: 'done', outputs: outputsFor(s.nodeId, n), resultNodeIds: [`made${n}`, 'note'] }
        : r < 0.9
          ? { status: 'failed', error: '失败' }
          : { status: 'waiting', reason: '等待确认' };
    return { type: 'ended', ...s, outcome };
  }
  if (roll < 0.75)
    return {
      type: 'start',
      mode: pick(['all', 'one', 'from'] as const),
      nodeId: pick(BOARD.nodes.map((x) => x.id as string)),
      threadId: 'th',
    };
  if (runs.length > 0 && roll < 0.85) return { type: 'stop', runId: pick(runs).id };
  if (runs.length > 0 && roll < 0.95) return { type: 'continue', runId: pick(runs).id };
  if (rnd() < 0.5) return { type: 'adopt', alive: [] };
  // New pictures on the watched canvas node, one of them perhaps seen before.
  return { type: 'pictures', canvasNodeId: 'pic', assetIds: [`P${n}`, `P${n - 1}`], threadId: 'th' };
}

describe('random event sequences', () => {
  it('start from a board the back end takes', () => {
    expect(checkWorkflowDocument(BOARD)).toMatchObject({ ok: true });
  });

  // 300 sequences of 60 events, in batches of 30 sequences: each batch is a test of its own, so
  // the work under one test's bound stays small when the whole suite shares a busy machine.
  const batches = Array.from({ length: 10 }, (_, i) => [i * 30 + 1, i * 30 + 30] as const);
  it.each(batches)('only ever make documents the back end takes: sequences %i to %i', (first, last) => {
    for (let seed = first; seed <= last; seed++) {
      const rnd = random(seed);
      let doc = BOARD;
      let id = 0;
      for (let n = 0; n < 60; n++) {
        const e = nextEvent(doc, rnd, n);
        doc = reduce(doc, e, { now: n, newId: () => `run-${seed}-${++id}`, window: rnd() < 0.5 ? 'w1' : 'w2' }).doc;
        const verdict = checkWorkflowDocument(JSON.parse(JSON.stringify(doc)));
        if (!verdict.ok) throw new Error(`seed ${seed}, event ${n} (${JSON.stringify(e)}): ${verdict.error}`);
      }
    }
  });
});
