import { describe, expect, it } from 'vitest';
import type { WorkflowNode } from '../runner/types';
import { wiredCard } from '../runner/testDocs';
import type { WorkflowDoc } from '../workflowDoc';
import { NO_REQUIREMENT, startPlanner, type PlannerCalls, type PlannerRun } from './plannerRun';

const planner = wiredCard<WorkflowNode>('P', 'planner', { image: [{ assetId: 'a1' }] }, { prompt: '做一张海报' });
const plan = (prompt: string) =>
  JSON.stringify({
    schemaVersion: 2,
    summary: '海报',
    sourceUses: [{ source: 'S1', use: '参考图' }],
    nodes: [{ id: 'draw', kind: 'generation', prompt, inputs: [{ ref: 'S1', port: 'image' }] }],
    outputs: [{ node: 'draw', port: 'image' }],
  });
const BAD = plan('x').replace('"generation"', '"painter"');

/** The agent's side: the result file it has written, and the feedback the app gave. */
class Agent implements PlannerCalls {
  file: Record<string, unknown> | null = null;
  started: Record<string, unknown>[] = [];
  feedbacks: { revision: number; text: string; error: string | null }[] = [];
  start = async (a: Record<string, unknown>) => {
    this.started.push(a);
    return { autoDelivered: true, sessionTitle: '本机会话' };
  };
  result = async () => this.file;
  feedback = async (a: { requestId: string; revision: number; text: string; error: string | null }) => {
    if (this.file?.phase === 'commit') {
      const earlier = this.feedbacks.find((f) => f.revision === a.revision && f.text === a.text && f.error === null);
      if (!earlier) throw new Error('编排提交没有匹配的校验反馈');
    } else this.feedbacks.push({ revision: a.revision, text: a.text, error: a.error });
    return 'd'.repeat(64);
  };
  cancel = async () => null;
  draft(revision: number, text: string, phase = 'proposal') {
    this.file = { schemaVersion: 2, requestId: 'x', phase, revision, text };
  }
}

function setup(node: WorkflowNode = planner) {
  const agent = new Agent();
  const state: { doc: WorkflowDoc; saves: number } = {
    doc: { schema_version: 1, nodes: [node], runs: [] },
    saves: 0,
  };
  let n = 0;
  const run = startPlanner(
    {
      calls: agent,
      projectId: '01J0000000000000000000000A',
      doc: () => state.doc,
      commit: async (doc) => {
        state.doc = doc;
        state.saves++;
        return null;
      },
      every: 60_000,
      newId: () => `card${++n}`,
    },
    node,
  );
  return { agent, state, run };
}

const settle = async (run: PlannerRun) => {
  for (let i = 0; i < 20 && run.live.get().phase === 'starting'; i++) await new Promise((r) => setTimeout(r, 5));
};

describe('a planner run', () => {
  it('answers each draft once with its verdict and inserts the committed plan once', async () => {
    const { agent, state, run } = setup();
    await settle(run);
    expect(agent.started[0]).toMatchObject({
      purpose: 'planning-v2',
      transport: 'local-ds',
      instruction: '做一张海报',
    });
    expect(agent.started[0].source).toContain('"id":"S1"');

    agent.draft(1, BAD);
    await run.tick();
    await run.tick();
    expect(agent.feedbacks).toEqual([{ revision: 1, text: BAD, error: '节点 draw 的 kind "painter" 不受支持' }]);

    const good = plan('春季海报');
    agent.draft(2, good);
    await run.tick();
    expect(agent.feedbacks[1]).toEqual({ revision: 2, text: good, error: null });
    expect(state.saves).toBe(0);

    agent.draft(2, good, 'commit');
    await run.tick();
    await run.tick();
    expect(state.saves).toBe(1);
    expect(state.doc.nodes.map((x) => [x.kind, x.prompt])).toEqual([
      ['planner', '做一张海报'],
      ['generation', '春季海报'],
    ]);
    const card = state.doc.nodes[1].id;
    expect(state.doc.nodes[1].inputs).toEqual({ image: [{ assetId: 'a1' }] });
    expect(run.live.get()).toMatchObject({ phase: 'inserted', inserted: [card], summary: '海报' });
  });

  it.each([
    [
      'a commit of a draft never answered as good',
      (a: Agent) => a.draft(1, plan('y'), 'commit'),
      '提交的方案没有经过校验',
    ],
    ['the agent failing', (a: Agent) => (a.file = { schemaVersion: 2, requestId: 'x', error: '没有想法' }), '没有想法'],
    [
      'a result of the one-phase protocol',
      (a: Agent) => (a.file = { schemaVersion: 1, text: 'hi' }),
      '规划助手没有按两阶段协议返回方案',
    ],
  ])('fails on %s, inserting nothing', async (_, write, error) => {
    const { agent, state, run } = setup();
    await settle(run);
    write(agent);
    await run.tick();
    expect(run.live.get()).toMatchObject({ phase: 'failed', error });
    expect(state.saves).toBe(0);
  });

  it('refuses to start without a requirement', () => {
    expect(() => setup({ ...planner, prompt: '  ' })).toThrow(NO_REQUIREMENT);
  });
});
