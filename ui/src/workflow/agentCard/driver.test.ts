import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Asset } from '../../ipc/types';
import { asDoc, type WorkflowDoc } from '../workflowDoc';
import type { GenerationAnswer, GenerationRequest } from './answer';
import { driverOf, MISSING_GRACE_MS, resumeAgentRuns, startAgentRun, type AgentCalls, type AgentDeps } from './driver';
import { generationJobIds } from './ids';
import { latestAgentRun } from './runDoc';

// The agent's side as files would hold it: one pending generation request, the answers given,
// the jobs the back end stored, and the result once the agent writes it.
class FakeAgent implements AgentCalls {
  request: GenerationRequest | null = null;
  answers: GenerationAnswer[] = [];
  jobs = new Map<string, { status: string; images: string[]; error: string | null; args: Record<string, unknown> }>();
  creations: Record<string, unknown>[] = [];
  refuseCreation: string | null = null;
  /** Whether a creation stores its job at once (else it stays unstored, as if lost). */
  stores = true;
  resultValue: unknown = null;
  cancelled: string[] = [];
  cancelledJobs: string[] = [];
  startArgs: Record<string, unknown>[] = [];
  startReply: unknown = { path: '/p', sessionId: null, sessionTitle: 'Codex CLI', autoDelivered: true, notice: null };
  log: string[] = [];

  start = async (a: Record<string, unknown>) => {
    this.startArgs.push(a);
    if (this.startReply instanceof Error) throw this.startReply;
    return this.startReply;
  };
  result = async () => this.resultValue;
  progress = async () => [{ id: 'e1', kind: 'tool', text: '正在读图', status: 'running', at: 1 }];
  generationRequest = async () => this.request;
  generationJob = async (jobId: string, turnKey: string) => {
    const j = this.jobs.get(jobId);
    if (!j) return null;
    expect(j.args.turnKey).toBe(turnKey);
    return { status: j.status, images: j.images, error: j.error };
  };
  generationResponse = async (_: string, generation: GenerationRequest, response: GenerationAnswer) => {
    expect(generation).toEqual(this.request);
    this.answers.push(response);
    this.request = null;
    return null;
  };
  createImage = async (args: Record<string, unknown>) => {
    this.creations.push(args);
    if (this.refuseCreation) throw new Error(this.refuseCreation);
    if (this.stores) this.jobs.set(args.jobId as string, { status: 'running', images: [], error: null, args });
    return new Promise(() => {}); // settles when the job ends, long after
  };
  cancelJob = async (jobId: string) => {
    this.cancelledJobs.push(jobId);
    return null;
  };
  cancel = async (rid: string) => {
    this.log.push('cancel sent');
    this.cancelled.push(rid);
    return null;
  };
  ingest = async () => [{ id: 'asset-1', store_path: '/s/one.png' } as Asset];
}

const NODE = 'card-1';
const GEN = '5f0c8e3a-1b2c-4d5e-8f90-a1b2c3d4e5f6';

function window(agent: FakeAgent, shared: { doc: WorkflowDoc }, extra: Partial<AgentDeps> = {}): AgentDeps {
  return {
    calls: agent,
    projectId: '01ARZ3NDEKTSV4RRFFQ69G5FAV',
    doc: () => shared.doc,
    save: async (change) => {
      shared.doc = change(shared.doc);
      agent.log.push(`saved ${latestAgentRun(shared.doc, NODE)?.status}`);
    },
    place: async (assets) => assets.map((a) => `canvas-${a.id}`),
    every: 5,
    ...extra,
  };
}

const input = {
  nodeId: NODE,
  threadId: 'thread-1',
  instruction: '把文字改短',
  source: '原文',
  images: ['/s/ref.png'],
  imageProvider: 'codex',
  transport: 'codex-cli' as const,
  visualProfile: null,
  locked: [NODE, 'upstream'],
};

const shared = () => ({ doc: asDoc({ nodes: [{ id: NODE, kind: 'agent', outputs: {} }, { id: 'upstream' }] }) });
const stopped: { cancel(): Promise<void> }[] = [];
afterEach(async () => {
  for (const d of stopped.splice(0)) await d.cancel();
});

describe('agent card driver', () => {
  it('starts with the scope as UUIDs, answers a generation once, and stores the result', async () => {
    const agent = new FakeAgent();
    const s = shared();
    const d = await startAgentRun(window(agent, s), input);
    stopped.push(d);
    const run = latestAgentRun(s.doc, NODE)!;
    expect(run.status).toBe('running');
    expect((s.doc.runs as Record<string, unknown>[])[0]).toMatchObject({
      order: [NODE],
      writeNodeIds: [NODE],
      lockedNodeIds: [NODE, 'upstream'],
    });
    await vi.waitFor(() => expect(d.live.get().notice).toBe('Codex CLI 已启动，等待结果'));
    expect(agent.startArgs[0]).toMatchObject({
      requestId: run.step.requestId,
      purpose: 'agent-text',
      sessionGeneration: true,
      imageProvider: 'codex',
      transport: 'codex-cli',
      sessionScope: { projectId: '01563e3a-b5d3-d676-4c61-efb99302bd5b' },
    });
    expect((agent.startArgs[0].sessionScope as { nodeId: string }).nodeId).toMatch(/^[0-9a-f-]{36}$/);

    agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: '1:1' };
    await vi.waitFor(() => expect(agent.answers).toHaveLength(1));
    const ids = await generationJobIds(run.step.requestId, GEN);
    expect(agent.creations).toEqual([
      expect.objectContaining({
        ...ids,
        prompt: '一只猫',
        ratio: '1:1',
        provider: 'codex',
        threadId: 'thread-1',
        projectId: '01ARZ3NDEKTSV4RRFFQ69G5FAV',
        internalAgent: true,
      }),
    ]);
    expect(agent.answers[0]).toEqual({
      submitted: { ...ids, sessionNodeId: `gen-prompt:${ids.jobId}:${ids.turnKey}:0` },
    });
    expect(latestAgentRun(s.doc, NODE)!.step.generations[GEN]).toMatchObject({ started: true, answered: true });

    agent.resultValue = { schemaVersion: 1, requestId: run.step.requestId, text: '短文', images: ['a.png'] };
    await vi.waitFor(() => expect(d.live.get().phase).toBe('done'));
    expect(d.live.get().text).toBe('短文');
    expect(agent.creations).toHaveLength(1);
    const node = s.doc.nodes.find((n) => n.id === NODE)!;
    expect(node.outputs).toEqual({
      text: { type: 'text', text: '短文', assetIds: ['asset-1'] },
      image: { type: 'image', assetIds: ['asset-1'], nodeIds: ['canvas-asset-1'] },
      session: { type: 'session', nodeIds: [`gen-prompt:${ids.jobId}:${ids.turnKey}:0`] },
    });
    expect(latestAgentRun(s.doc, NODE)!.status).toBe('done');
  });

  it('a window taking the run up finds the stored job and never creates it again', async () => {
    const agent = new FakeAgent();
    const s = shared();
    const first = await startAgentRun(window(agent, s), input);
    const rid = latestAgentRun(s.doc, NODE)!.step.requestId;
    // The first window sends the creation, then goes away before answering.
    agent.generationResponse = async () => new Promise(() => {});
    agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: null };
    await vi.waitFor(() => expect(agent.creations).toHaveLength(1));
    first.detach();

    const again = new FakeAgent();
    Object.assign(again, { request: agent.request, jobs: agent.jobs });
    again.jobs.get((await generationJobIds(rid, GEN)).jobId)!.status = 'done';
    again.jobs.get((await generationJobIds(rid, GEN)).jobId)!.images = ['/s/cat.png'];
    const [taken] = resumeAgentRuns(window(again, s));
    stopped.push(taken);
    await vi.waitFor(() => expect(again.answers).toEqual([{ images: ['/s/cat.png'] }]));
    expect(again.creations).toHaveLength(0);
    expect(driverOf(taken.run.id)).toBe(taken);
    expect(resumeAgentRuns(window(again, s))).toEqual([]);
  });

  it('a creation an earlier window sent but the back end never stored is sent again with the same ids after a grace', async () => {
    const agent = new FakeAgent();
    agent.stores = false;
    const s = shared();
    let now = 1_000_000;
    const first = await startAgentRun(window(agent, s, { now: () => now }), input);
    agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: null };
    await vi.waitFor(() => expect(agent.creations).toHaveLength(1));
    first.detach();

    const [taken] = resumeAgentRuns(window(agent, s, { now: () => now }));
    stopped.push(taken);
    await new Promise((r) => setTimeout(r, 50));
    expect(agent.creations).toHaveLength(1);
    now += MISSING_GRACE_MS;
    await vi.waitFor(() => expect(agent.creations).toHaveLength(2));
    expect(agent.creations[1].jobId).toBe(agent.creations[0].jobId);
    expect(agent.creations[1].turnKey).toBe(agent.creations[0].turnKey);
  });

  it('a refused creation is answered with its text', async () => {
    const agent = new FakeAgent();
    agent.refuseCreation = 'Agent 所属创作线程不存在';
    const d = await startAgentRun(window(agent, shared()), input);
    stopped.push(d);
    agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: null };
    await vi.waitFor(() => expect(agent.answers).toEqual([{ error: 'Agent 所属创作线程不存在' }]));
    expect(agent.creations).toHaveLength(1);
  });

  it('stop is stored before the agent and its open jobs are cancelled', async () => {
    const agent = new FakeAgent();
    const s = shared();
    const d = await startAgentRun(window(agent, s), input);
    agent.generationResponse = async () => new Promise(() => {});
    agent.request = { id: GEN, prompt: '一只猫', images: [], ratio: null };
    await vi.waitFor(() => expect(agent.creations).toHaveLength(1));
    await d.cancel();
    expect(agent.log.slice(agent.log.indexOf('saved stopped'))).toContain('cancel sent');
    expect(agent.log.indexOf('saved stopped')).toBeLessThan(agent.log.indexOf('cancel sent'));
    expect(agent.cancelledJobs).toEqual([agent.creations[0].jobId]);
    expect(d.live.get().phase).toBe('stopped');
    expect(latestAgentRun(s.doc, NODE)!.step.status).toBe('cancelled');
  });

  it.each([
    [
      'a refused start',
      new Error('修改要求须为 1–4000 字，引用原文须为 1–16000 字'),
      null,
      '修改要求须为 1–4000 字，引用原文须为 1–16000 字',
    ],
    [
      'an interrupted Codex run',
      null,
      {
        schemaVersion: 1,
        requestId: 'x',
        submissionUnknown: true,
        error: 'Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行',
      },
      'Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行',
    ],
  ])('%s ends the run failed with its text', async (_, startError, result, text) => {
    const agent = new FakeAgent();
    if (startError) agent.startReply = startError;
    agent.resultValue = result;
    const s = shared();
    const d = await startAgentRun(window(agent, s), input);
    await vi.waitFor(() => expect(d.live.get().phase).toBe('failed'));
    expect(d.live.get().error).toBe(text);
    expect(latestAgentRun(s.doc, NODE)).toMatchObject({ status: 'failed', step: { status: 'failed', error: text } });
  });
});

describe('agent card driver, refused store', () => {
  it('starts nothing when the run cannot be stored, and leaves the card idle', async () => {
    const agent = new FakeAgent();
    const s = shared();
    let refuse = true;
    const deps = window(agent, s, {
      save: async (change) => {
        const next = change(s.doc);
        if (refuse) {
          refuse = false;
          s.doc = next; // the window keeps the refused edit, as the workflow session does
          throw new Error('工作流数据无效');
        }
        s.doc = next;
      },
    });
    await expect(startAgentRun(deps, input)).rejects.toThrow('工作流数据无效');
    expect(agent.startArgs).toEqual([]);
    expect(latestAgentRun(s.doc, NODE)).toBeNull();
  });
});
