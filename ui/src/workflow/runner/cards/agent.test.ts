import { describe, expect, it, vi } from 'vitest';
import type { Asset } from '../../../ipc/types';
import type { GenerationAnswer, GenerationRequest } from '../../agentCard/answer';
import type { AgentCalls } from '../../agentCard/driver';
import { generationJobIds, sessionNodeIdOf } from '../../agentCard/ids';
import type { CardInputs, StepContext, StepHandle, WorkflowNode } from '../types';
import { localAgentDriver } from './agent';
import { Aborted } from './wait';

const PROJECT = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
const GEN = '5f0c8e3a-1b2c-4d5e-8f90-a1b2c3d4e5f6';

// The agent's side as its files would answer: one generation request, the jobs stored, a result.
class Agent implements AgentCalls {
  log: string[] = [];
  request: GenerationRequest | null = null;
  jobs = new Map<string, { status: string; images: string[] }>();
  resultValue: unknown = null;
  startReply: unknown = { autoDelivered: true, notice: null };
  answers: GenerationAnswer[] = [];
  start = async (a: Record<string, unknown>) => {
    this.log.push(`start ${JSON.stringify(a)}`);
    if (this.startReply instanceof Error) throw this.startReply;
    return this.startReply;
  };
  result = async (rid: string) => {
    this.log.push(`result ${rid}`);
    return this.resultValue;
  };
  progress = async () => [{ id: 'e1', kind: 'tool', text: '正在读图', status: 'running', at: 1 }];
  generationRequest = async () => this.request;
  generationJob = async (jobId: string) => this.jobs.get(jobId) ?? null;
  generationResponse = async (_: string, _g: GenerationRequest, r: GenerationAnswer) => {
    this.answers.push(r);
    this.request = null;
    return null;
  };
  createImage = async (a: Record<string, unknown>) => {
    this.log.push(`create ${a.jobId as string}`);
    this.jobs.set(a.jobId as string, { status: 'running', images: [] });
    return null;
  };
  cancelJob = async (jobId: string) => {
    this.log.push(`cancel job ${jobId}`);
    return null;
  };
  cancel = async (rid: string) => {
    this.log.push(`cancel ${rid}`);
    return null;
  };
  ingest = async () => {
    this.log.push('ingest');
    return [{ id: 'asset-1', store_path: '/s/one.png' } as Asset];
  };
}

const inputs = (extra: Partial<CardInputs> = {}): CardInputs => ({
  texts: ['上游的文字'],
  images: [{ assetId: 'ref-1', nodeId: 'n-ref' }],
  imagesByPort: {},
  profile: null,
  iteration: null,
  ...extra,
});

function harness(node: WorkflowNode, opts: { isolated?: boolean; inputs?: Partial<CardInputs> } = {}) {
  const agent = new Agent();
  const abort = new AbortController();
  const handles: StepHandle[] = [];
  const nodes: WorkflowNode[] = [{ ...node }];
  const ctx: StepContext = {
    projectId: PROJECT,
    run: { id: 'run-1', threadId: 'thread-1' },
    node,
    inputs: inputs(opts.inputs),
    isolatedSession: opts.isolated ?? false,
    saveHandle: async (h, patch) => {
      agent.log.push(`save ${Object.keys(h.generations as object).length} generations`);
      handles.push(JSON.parse(JSON.stringify(h)) as StepHandle);
      if (patch) nodes[0] = { ...nodes[0], ...patch };
    },
    progress: () => undefined,
    signal: abort.signal,
    doc: () => ({ schema_version: 1, nodes }),
  };
  const driver = localAgentDriver({
    calls: agent,
    paths: async (ids) => ids.map((id) => `/store/${id}.png`),
    profileVersion: async () => 3,
    place: async (_ctx, assets) => assets.map((a) => `canvas-${a.id}`),
    now: () => 1_700_000_000_000,
    every: 5,
  });
  return { agent, abort, handles, nodes, ctx, driver };
}

const card = (extra: WorkflowNode = {}): WorkflowNode => ({
  id: 'agent-1',
  kind: 'agent',
  prompt: '写一句介绍',
  provider: 'codex',
  ...extra,
});
const starts = (a: Agent) => a.log.filter((l) => l.startsWith('start '));

describe('the local agent card in a workflow run', () => {
  it('saves the request id in the step before starting, answers a generation once, and ends with outputs', async () => {
    const h = harness(card());
    const ending = h.driver.start(h.ctx);
    await vi.waitFor(() => expect(starts(h.agent)).toHaveLength(1));
    expect(h.agent.log[0]).toBe('save 0 generations');
    const rid = h.handles[0].requestId as string;
    const args = JSON.parse(starts(h.agent)[0].slice(6)) as Record<string, unknown>;
    expect(args).toMatchObject({
      requestId: rid,
      instruction: '写一句介绍',
      source: '上游的文字',
      images: ['/store/ref-1.png'],
      transport: 'codex-cli',
      sessionGeneration: true,
      sessionScope: { projectId: '01563e3a-b5d3-d676-4c61-efb99302bd5b' },
    });
    expect(args).not.toHaveProperty('isolatedSession');

    h.agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: '1:1' };
    await vi.waitFor(() => expect(h.agent.answers).toHaveLength(1));
    const ids = await generationJobIds(rid, GEN);
    // The generation's handle and its session card are stored before the job is sent.
    const saved = h.agent.log.indexOf('save 1 generations');
    expect(saved).toBeGreaterThan(0);
    expect(saved).toBeLessThan(h.agent.log.indexOf(`create ${ids.jobId}`));
    expect(h.nodes[0].sessionNodeIds).toEqual([sessionNodeIdOf(ids.jobId, ids.turnKey)]);
    expect(h.agent.log.filter((l) => l.startsWith('create '))).toHaveLength(1);

    h.agent.resultValue = { text: '一只猫', images: ['cat.png'] };
    expect(await ending).toEqual({
      status: 'done',
      outputs: {
        text: { type: 'text', text: '一只猫', assetIds: ['asset-1'] },
        image: { type: 'image', assetIds: ['asset-1'], nodeIds: ['canvas-asset-1'] },
        session: { type: 'session', nodeIds: [sessionNodeIdOf(ids.jobId, ids.turnKey)] },
      },
      resultNodeIds: ['canvas-asset-1'],
    });
    expect(h.agent.log.filter((l) => l === 'ingest')).toHaveLength(1);
    // Everything went into the step: the handles, never a run of its own.
    expect(h.handles.at(-1)?.generations).toMatchObject({ [GEN]: { started: true, answered: true } });
  });

  it.each([
    ['a Codex card in a loop body gets a conversation per item', card(), true, true],
    ['a card outside a loop keeps the card conversation', card(), false, false],
    ['the local session transport takes no such flag', card({ agentTransport: 'local-ds' }), true, false],
  ])('%s', async (_, node, isolated, sent) => {
    const h = harness(node, { isolated });
    h.agent.resultValue = { text: 'ok' };
    await h.driver.start(h.ctx);
    const args = JSON.parse(starts(h.agent)[0].slice(6)) as Record<string, unknown>;
    expect(args.isolatedSession === true).toBe(sent);
  });

  it.each([
    ['the agent failed', { error: 'Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行' }, null],
    ['the start was refused', null, new Error('工作流会话的项目或卡片标识无效')],
  ])('fails the step with the back end words when %s', async (_, result, refusal) => {
    const h = harness(card());
    h.agent.resultValue = result;
    if (refusal) h.agent.startReply = refusal;
    const outcome = await h.driver.start(h.ctx);
    expect(outcome).toEqual({ status: 'failed', error: (refusal?.message ?? result?.error) as string });
  });

  it('refuses a card without a requirement before storing or sending anything', async () => {
    const h = harness(card({ prompt: '  ' }));
    expect(await h.driver.start(h.ctx)).toEqual({ status: 'failed', error: '请先在提示词里写下要 Agent 做什么' });
    expect(h.agent.log).toEqual([]);
  });

  it('takes a step up by its request id and never starts it again, nor a generation it already sent', async () => {
    const h = harness(card());
    const rid = '1700000000000-7b1f2a7e-9d7e-4a57-9d59-0c8f8f2d1c11';
    const ids = await generationJobIds(rid, GEN);
    h.agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: null };
    h.agent.jobs.set(ids.jobId, { status: 'done', images: ['/store/cat.png'] });
    const handle: StepHandle = {
      requestId: rid,
      transport: 'codex-cli',
      imageProvider: 'codex',
      startedAt: 1,
      generations: { [GEN]: { ...ids, started: true, answered: false } },
    };
    const ending = h.driver.resume(h.ctx, handle);
    await vi.waitFor(() => expect(h.agent.answers).toEqual([{ images: ['/store/cat.png'] }]));
    h.agent.resultValue = { text: '完成' };
    expect((await ending).status).toBe('done');
    expect(starts(h.agent)).toEqual([]);
    expect(h.agent.log.filter((l) => l.startsWith('create '))).toEqual([]);
    expect(h.agent.log).toContain(`result ${rid}`);
  });

  it('stops asking once the run is stopped, and cancels the request and its unanswered jobs', async () => {
    const h = harness(card());
    const ending = h.driver.start(h.ctx);
    await vi.waitFor(() => expect(h.agent.log.some((l) => l.startsWith('result '))).toBe(true));
    h.abort.abort();
    await expect(ending).rejects.toBeInstanceOf(Aborted);
    const asked = h.agent.log.length;
    await new Promise((r) => setTimeout(r, 30));
    expect(h.agent.log.length).toBe(asked);

    await h.driver.cancel(
      { projectId: PROJECT, node: h.ctx.node },
      {
        requestId: 'rid',
        generations: {
          a: { jobId: 'J-open', turnKey: 'k', started: true, answered: false },
          b: { jobId: 'J-done', turnKey: 'k', started: true, answered: true },
        },
      },
    );
    expect(h.agent.log.slice(asked)).toEqual(['cancel rid', 'cancel job J-open']);
  });
});
