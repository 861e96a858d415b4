import { describe, expect, it } from 'vitest';
import type { WorkflowDoc } from '../workflowDoc';
import { NEEDS_UPSTREAM, NOTHING_TO_RUN, runsOf } from './plan';
import { reduce, START_BEYOND_ITEMS, TRIGGER_LIMIT_TEXT, type Effect, type RunnerEvent } from './reducer';
import type { Outputs, WorkflowNode, WorkflowRun } from './types';
import { wiredCard } from './testDocs';

type Refs = Record<string, Record<string, unknown>[]>;
const card = (id: string, kind: string, inputs: Refs = {}, extra: Partial<WorkflowNode> = {}): WorkflowNode =>
  wiredCard<WorkflowNode>(id, kind, inputs, { action: kind === 'instruction' ? 'describe' : 'reuse', ...extra });
const from = (nodeId: string, portId = 'text') => ({ nodeId, portId });
const docOf = (...nodes: WorkflowNode[]): WorkflowDoc => ({ schema_version: 1, nodes, runs: [] });

/** text → gen → describe, with a separate card x that reads nothing. */
const chain = () =>
  docOf(
    card('t', 'text', {}, { textSource: 'text-t', prompt: '一只猫' }),
    card('g', 'generation', { text: [from('t')] }),
    card('d', 'instruction', { image: [from('g', 'image')] }),
    card('x', 'generation'),
  );

function driver(doc: WorkflowDoc, window = 'w1') {
  let n = 0;
  let now = 1000;
  const effects: Effect[] = [];
  const state = { doc };
  const send = (e: RunnerEvent) => {
    const r = reduce(state.doc, e, { now: now++, newId: () => `run${++n}`, window });
    state.doc = r.doc;
    effects.push(...r.effects);
    return r.effects;
  };
  const run = (id = 'run1') => runsOf(state.doc).find((r) => r.id === id)!;
  const steps = (id = 'run1') => Object.fromEntries(Object.entries(run(id).steps).map(([k, s]) => [k, s.status]));
  const node = (id: string) => state.doc.nodes.find((x) => x.id === id)!;
  /** Finishes the step with these outputs. */
  const finish = (runId: string, nodeId: string, outputs: Outputs = { text: { type: 'text', text: nodeId } }) =>
    send({ type: 'ended', runId, nodeId, outcome: { status: 'done', outputs } });
  return { state, send, run, steps, node, finish, effects };
}

const stepsStarted = (effects: Effect[]) =>
  effects.flatMap((e) => (e.type === 'step' ? [`${e.runId}/${e.nodeId}${e.resume ? ' resume' : ''}`] : []));

describe('starting a run', () => {
  it.each([
    ['all', undefined, ['t', 'g', 'd', 'x'], ['t', 'g', 'd', 'x']],
    ['from', 'g', ['g', 'd'], ['g', 'd', 't']],
  ] as const)(
    '%s from %s takes the cards in dependency order and locks what they read',
    (mode, nodeId, order, locked) => {
      const w = driver(chain());
      const effects = w.send({ type: 'start', mode, nodeId, threadId: 'th' });
      expect(w.run()).toMatchObject({
        status: 'running',
        threadId: 'th',
        order,
        writeNodeIds: order,
        driverWindow: 'w1',
      });
      expect(new Set(w.run().lockedNodeIds)).toEqual(new Set(locked));
      // The run's record is saved before its first step is sent.
      expect(effects.map((e) => e.type)).toEqual(['save', 'step']);
      expect(stepsStarted(effects)).toEqual([`run1/${order[0]}`]);
    },
  );

  it('takes exactly the given cards (an inserted template), in dependency order, never a planner', () => {
    const doc = chain();
    doc.nodes.push(card('p', 'planner'));
    const w = driver(doc);
    w.send({ type: 'start', mode: 'cards', nodeIds: ['d', 'x', 'g', 'p'], threadId: 'th' });
    expect(w.run()).toMatchObject({ order: ['g', 'd', 'x'], writeNodeIds: ['g', 'd', 'x'] });
    expect(new Set(w.run().lockedNodeIds)).toEqual(new Set(['g', 'd', 'x', 't']));
    expect(w.send({ type: 'start', mode: 'cards', nodeIds: ['p'], threadId: 'th' })).toEqual([
      { type: 'refused', text: NOTHING_TO_RUN },
    ]);
  });

  it('runs one card only on outputs its upstream cards left', () => {
    const w = driver(chain());
    expect(w.send({ type: 'start', mode: 'one', nodeId: 'd', threadId: 'th' })).toEqual([
      { type: 'refused', text: NEEDS_UPSTREAM },
    ]);
    expect(runsOf(w.state.doc)).toEqual([]);
    const g = w.node('g');
    w.state.doc = {
      ...w.state.doc,
      nodes: w.state.doc.nodes.map((n) =>
        n === g ? { ...g, outputs: { image: { type: 'image', assetIds: ['a'] } } } : n,
      ),
    };
    w.send({ type: 'start', mode: 'one', nodeId: 'd', threadId: 'th' });
    expect(w.run()).toMatchObject({ order: ['d'], writeNodeIds: ['d'], lockedNodeIds: ['d', 'g'] });
  });

  it('refuses a start that overlaps an active run, naming it, and allows a disjoint one beside it', () => {
    const w = driver(chain());
    w.send({ type: 'start', mode: 'from', nodeId: 'g', threadId: 'th' });
    const refused = w.send({ type: 'start', mode: 'from', nodeId: 't', threadId: 'th' });
    expect(refused).toHaveLength(1);
    expect(refused[0]).toMatchObject({ type: 'refused' });
    // Named for a person: the run's number, not its id.
    expect(JSON.stringify(refused[0])).toContain('工作流的第 1 次运行');
    expect(JSON.stringify(refused[0])).not.toContain('run1');
    expect(runsOf(w.state.doc)).toHaveLength(1);
    w.send({ type: 'start', mode: 'one', nodeId: 'x', threadId: 'th' });
    expect(runsOf(w.state.doc).map((r) => [r.id, r.status])).toEqual([
      ['run1', 'running'],
      ['run2', 'running'],
    ]);
  });
});

describe('steps', () => {
  it('go one at a time, keep outputs by port, and end the run done', () => {
    const w = driver(chain());
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({ type: 'handle', runId: 'run1', nodeId: 't', handle: { jobId: 'J' } });
    expect(w.run().steps.t).toMatchObject({ status: 'running', handle: { jobId: 'J' } });
    w.finish('run1', 't');
    expect(w.steps()).toEqual({ t: 'done', g: 'starting', d: 'pending', x: 'pending' });
    w.send({
      type: 'ended',
      runId: 'run1',
      nodeId: 'g',
      outcome: { status: 'done', outputs: { image: { type: 'image', nodeIds: ['n1'] } }, resultNodeIds: ['n1'] },
    });
    expect(w.node('g')).toMatchObject({
      outputs: { image: { type: 'image', nodeIds: ['n1'] } },
      resultNodeIds: ['n1'],
    });
    w.finish('run1', 'd');
    w.finish('run1', 'x');
    expect(w.run().status).toBe('done');
    expect(stepsStarted(w.effects)).toEqual(['run1/t', 'run1/g', 'run1/d', 'run1/x']);
  });

  it('leave out of resultNodeIds the canvas nodes the card itself reads', () => {
    const w = driver(
      docOf(
        card(
          'n',
          'text',
          { text: [{ canvasNodeId: 'note', cellId: '*text' }] },
          { textTarget: { nodeId: 'note', cellId: 'c2' } },
        ),
      ),
    );
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({
      type: 'ended',
      runId: 'run1',
      nodeId: 'n',
      outcome: { status: 'done', outputs: {}, resultNodeIds: ['note', 'other'] },
    });
    expect(w.node('n').resultNodeIds).toEqual(['other']);
  });

  it.each([
    ['failed', { status: 'failed', error: '生成失败：额度不足' }, 'failed', 'failed'],
    ['waiting', { status: 'waiting', reason: '等待确认' }, 'waiting', 'waiting'],
  ] as const)('a %s step sets the run %s', (_, outcome, stepStatus, runStatus) => {
    const w = driver(chain());
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({ type: 'ended', runId: 'run1', nodeId: 't', outcome });
    expect(w.run().status).toBe(runStatus);
    expect(w.run().steps.t.status).toBe(stepStatus);
    if (outcome.status === 'failed') expect(w.run().error).toBe(outcome.error);
    expect(w.run().steps.g.status).toBe('pending');
  });

  it('a waiting step settled by the person keeps its handle, leaves its outputs and lets the run go on', () => {
    const w = driver(chain());
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({ type: 'handle', runId: 'run1', nodeId: 't', handle: { profileId: 'vp', version: 2 } });
    const out: Outputs = { 'visual-profile': { type: 'visual-profile', profileId: 'vp', version: 2 } };
    // Only a waiting step of a waiting run can be settled.
    expect(w.send({ type: 'settle', runId: 'run1', nodeId: 't', outputs: out })).toEqual([]);
    w.send({ type: 'ended', runId: 'run1', nodeId: 't', outcome: { status: 'waiting', reason: '请确认' } });
    expect(w.send({ type: 'settle', runId: 'run1', nodeId: 'g', outputs: out })).toEqual([]);
    const effects = w.send({ type: 'settle', runId: 'run1', nodeId: 't', outputs: out });
    expect(effects.map((e) => e.type)).toEqual(['save', 'step']);
    expect(stepsStarted(effects)).toEqual(['run1/g']);
    expect(w.run().status).toBe('running');
    expect(w.run().steps.t).toMatchObject({ status: 'done', handle: { profileId: 'vp', version: 2 } });
    expect(w.run().steps.t.reason).toBeUndefined();
    expect(w.node('t').outputs).toEqual(out);
    // Settled once: a second press changes nothing.
    expect(w.send({ type: 'settle', runId: 'run1', nodeId: 't', outputs: {} })).toEqual([]);
  });

  it('stop saves first, then cancels what has a handle; late results are dropped; continue starts fresh', () => {
    const w = driver(chain());
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.finish('run1', 't');
    w.send({ type: 'handle', runId: 'run1', nodeId: 'g', handle: { jobId: 'J', turnKey: 'K' } });
    const effects = w.send({ type: 'stop', runId: 'run1' });
    expect(effects).toEqual([
      { type: 'save' },
      { type: 'abort', runId: 'run1' },
      { type: 'cancel', runId: 'run1', nodeId: 'g', handle: { jobId: 'J', turnKey: 'K' } },
    ]);
    expect(w.run().status).toBe('stopped');
    expect(w.steps()).toEqual({ t: 'done', g: 'cancelled', d: 'pending', x: 'pending' });
    expect(w.finish('run1', 'g')).toEqual([]);
    expect(w.node('g').outputs).toEqual({});
    const resumed = w.send({ type: 'continue', runId: 'run1' });
    expect(stepsStarted(resumed)).toEqual(['run1/g']);
    expect(Object.keys(w.run().steps.g).sort()).toEqual(['startedAt', 'status']);
    expect(w.run().steps.g.status).toBe('starting');
    expect(w.run().status).toBe('running');
  });
});

describe('loops', () => {
  const loopDoc = (startItem: number) =>
    docOf(
      card('l', 'loop', { text: [] }, { loopMode: 'rows', loopStartItem: startItem }),
      card('g', 'generation', { text: [from('l')] }),
      card('w', 'text', { text: [from('g')] }, { textTarget: { nodeId: 'note', cellId: 'c1' } }),
    );
  const items = ['一', '二', '三'].map((text) => ({ text, assetIds: [] }));

  it('runs the body once per item from the start item and records each item', () => {
    const w = driver(loopDoc(2));
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({ type: 'loopReady', runId: 'run1', nodeId: 'l', items });
    expect(w.run().loop).toMatchObject({ nodeId: 'l', bodyIds: ['g', 'w'], index: 1, startIndex: 1, completed: [] });
    for (let i = 1; i < 3; i++) {
      expect(w.run().loop!.index).toBe(i);
      w.finish('run1', 'g', { image: { type: 'image', nodeIds: [`out${i}`] } });
      w.finish('run1', 'w');
    }
    const r = w.run();
    expect(r.status).toBe('done');
    expect(r.loop!.index).toBe(2);
    expect(r.loop!.completed).toHaveLength(2);
    for (const c of r.loop!.completed) {
      expect(Object.keys(c.outputs).sort()).toEqual(['g', 'w']);
      expect(c.steps).toEqual({ g: { status: 'done' }, w: { status: 'done' } });
    }
    expect(r.loop!.completed[1].outputs.g).toEqual({ image: { type: 'image', nodeIds: ['out2'] } });
  });

  it('fails the loop when it starts beyond its items', () => {
    const w = driver(loopDoc(4));
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.send({ type: 'loopReady', runId: 'run1', nodeId: 'l', items });
    expect(w.run()).toMatchObject({ status: 'failed', error: START_BEYOND_ITEMS });
    expect(w.run().loop).toBeUndefined();
  });
});

describe('triggers', () => {
  const triggerDoc = (count = 0) =>
    docOf(
      card('a', 'generation'),
      card('T', 'trigger', { completion: [from('a', 'image')] }, { triggerCount: count, completionSeen: [] }),
      card('b', 'generation', { signal: [{ nodeId: 'T', portId: 'signal' }] }),
      card('c', 'instruction', { image: [from('b', 'image')] }),
    );
  const image: Outputs = { image: { type: 'image', nodeIds: ['n'] } };

  it('run everything but the signalled cards, then fire once per new completion', () => {
    const w = driver(triggerDoc());
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    expect(w.run().order).toEqual(['a']);
    w.finish('run1', 'a', image);
    expect(w.run().status).toBe('done');
    expect(w.node('T')).toMatchObject({ triggerCount: 1, completionSeen: ['run1:a:image'] });
    expect(w.run('run2')).toMatchObject({ order: ['b', 'c'], status: 'running', threadId: 'th' });
    // A text output is not on the watched port.
    w.send({ type: 'start', mode: 'one', nodeId: 'a', threadId: 'th' });
    w.finish('run3', 'a');
    expect(w.node('T').triggerCount).toBe(1);
  });

  it('wait in the queue of the run they would overlap, and fire when it ends', () => {
    const doc = triggerDoc();
    // b reads a as well, so its run would collide with a's.
    doc.nodes[2] = { ...doc.nodes[2], inputs: { ...(doc.nodes[2].inputs as Refs), text: [from('a')] } };
    const w = driver(doc);
    w.send({ type: 'start', mode: 'from', nodeId: 'a', threadId: 'th' });
    expect(w.run().order).toEqual(['a', 'b', 'c']);
    w.finish('run1', 'a', image);
    expect(w.run().triggerQueue).toEqual(['T']);
    w.finish('run1', 'b', image);
    w.finish('run1', 'c');
    expect(w.run().status).toBe('done');
    expect(w.run().triggerQueue).toEqual([]);
    expect(w.run('run2')).toMatchObject({ order: ['b', 'c'], status: 'running' });
  });

  it('stop at the limit and say why', () => {
    const w = driver(triggerDoc(9999));
    w.send({ type: 'start', mode: 'all', threadId: 'th' });
    w.finish('run1', 'a', image);
    expect(w.node('T')).toMatchObject({ triggerCount: 9999, triggerStopped: TRIGGER_LIMIT_TEXT });
    expect(runsOf(w.state.doc)).toHaveLength(1);
  });
});

describe('triggers wired from a canvas node', () => {
  const watching = (count = 0) =>
    docOf(
      card('T', 'trigger', { completion: [{ canvasNodeId: 'pic', cellId: 'image' }] }, { triggerCount: count }),
      card('b', 'generation', { signal: [{ nodeId: 'T', portId: 'signal' }] }),
    );
  const pictures = (assetIds: string[], canvasNodeId = 'pic') =>
    ({ type: 'pictures', canvasNodeId, assetIds, threadId: 'th-pic' }) as const;

  it('fire once per new picture, queue a firing that overlaps, and pass over pictures seen before', () => {
    const w = driver(watching());
    expect(stepsStarted(w.send(pictures(['A1'])))).toEqual(['run1/b']);
    expect(w.node('T')).toMatchObject({ triggerCount: 1, completionSeen: ['canvas:pic:A1'] });
    expect(w.run()).toMatchObject({ order: ['b'], threadId: 'th-pic', status: 'running' });

    // Seen already, or on a node nobody watches: nothing changes, nothing is saved.
    const before = w.state.doc;
    expect(w.send(pictures(['A1']))).toEqual([]);
    expect(w.send(pictures(['A9'], 'other'))).toEqual([]);
    expect(w.state.doc).toBe(before);

    // Two more while b still runs: both are counted; their run waits behind the active one.
    expect(stepsStarted(w.send(pictures(['A2', 'A3'])))).toEqual([]);
    expect(w.node('T')).toMatchObject({
      triggerCount: 3,
      completionSeen: ['canvas:pic:A1', 'canvas:pic:A2', 'canvas:pic:A3'],
    });
    expect(w.run().triggerQueue).toEqual(['T']);
    w.finish('run1', 'b');
    expect(w.run()).toMatchObject({ status: 'done', triggerQueue: [] });
    expect(w.run('run2')).toMatchObject({ order: ['b'], status: 'running' });
  });

  it('stop at the limit and say why', () => {
    const w = driver(watching(9999));
    expect(stepsStarted(w.send(pictures(['A1'])))).toEqual([]);
    expect(w.node('T')).toMatchObject({ triggerCount: 9999, triggerStopped: TRIGGER_LIMIT_TEXT });
    expect(runsOf(w.state.doc)).toEqual([]);
  });
});

describe('taking up runs', () => {
  it('resumes steps with handles, restarts those without, and leaves live windows their runs', () => {
    const run = (
      id: string,
      driverWindow: string | undefined,
      steps: WorkflowRun['steps'],
      order: string[],
    ): WorkflowRun => ({
      id,
      threadId: 'th',
      status: 'running',
      order,
      steps,
      lockedNodeIds: order,
      writeNodeIds: order,
      driverWindow,
    });
    const doc = {
      ...chain(),
      nodes: [...chain().nodes, card('a', 'agent')],
      runs: [
        run('gone', 'old', { g: { status: 'running', handle: { jobId: 'J' } }, d: { status: 'pending' } }, ['g', 'd']),
        run('fresh', 'old', { t: { status: 'starting' } }, ['t']),
        run('live', 'w2', { x: { status: 'running', handle: { jobId: 'X' } } }, ['x']),
        // An agent card's own run: its driver takes it up, not this one.
        run('agent', undefined, { a: { status: 'running' } }, ['a']),
      ],
    };
    const w = driver(doc);
    const effects = w.send({ type: 'adopt', alive: ['w2'] });
    expect(stepsStarted(effects).sort()).toEqual(['fresh/t', 'gone/g resume']);
    expect(runsOf(w.state.doc).map((r) => r.driverWindow)).toEqual(['w1', 'w1', 'w2', undefined]);
    expect(w.run('agent').steps.a.status).toBe('running');
  });
});

describe('finished runs', () => {
  it('keeps only the ten newest', () => {
    const w = driver(docOf(card('a', 'generation')));
    for (let i = 1; i <= 12; i++) {
      w.send({ type: 'start', mode: 'all', threadId: 'th' });
      w.finish(`run${i}`, 'a');
    }
    expect(runsOf(w.state.doc).map((r) => r.id)).toEqual(Array.from({ length: 10 }, (_, i) => `run${i + 3}`));
  });
});

describe('an older document with a single run', () => {
  const legacy = { id: 'old', status: 'stopped', order: ['x'], steps: {} } as unknown as WorkflowRun;

  it.each<[string, Partial<WorkflowDoc>]>([
    ['with no run list', { runs: undefined }],
    ['beside an empty run list', { runs: [] }],
    ['already in the run list', { runs: [legacy] }],
  ])('keeps that run in the list, once, and sets it to null (%s)', (_name, extra) => {
    const w = driver({ ...chain(), ...extra, run: legacy });
    w.send({ type: 'start', mode: 'one', nodeId: 't', threadId: 'th' });
    expect(w.state.doc.run).toBeNull();
    expect((w.state.doc.runs as WorkflowRun[]).map((r) => r.id).sort()).toEqual(['old', 'run1']);
  });
});
