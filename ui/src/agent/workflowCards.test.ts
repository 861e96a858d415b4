import { describe, expect, it, vi } from 'vitest';
import { AgentRuns } from './agentRuns';
import type { Asset, CanvasNode, CloudAgentRun } from '../ipc/types';
import type { StepContext, StepHandle, WorkflowNode } from '../workflow/runner/types';
import { cloudAgentDriver, goalOf, NOT_FOUND, skillDriver } from './workflowCards';
import { Aborted } from '../workflow/runner/cards/wait';

const T0 = 1_700_000_000_000;
const RETIRED = '旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理';

const cloudRun = (runId: string, status: string, extra: Partial<CloudAgentRun> = {}): CloudAgentRun => ({
  runId,
  conversationId: 'c',
  skillId: 'quorvelle-unified-agent',
  status,
  intentPrompt: '做一张海报\n\n上游的文字',
  referenceAssetIds: [],
  projectId: 'p',
  threadId: 'thread-1',
  creativeLaunchId: null,
  snapshot: { run: { status } },
  feedbackAction: null,
  finalAssetId: null,
  createdAt: T0 / 1000,
  updatedAt: T0 / 1000,
  ...extra,
});

// The back end's cloud runs as the commands answer them; `next` is what `get` says from now on.
function backend() {
  const log: string[] = [];
  const stored = new Map<string, CloudAgentRun>();
  let clock = T0;
  const runs = new AgentRuns(
    {
      list: async () => [...stored.values()],
      get: async (id) => {
        log.push(`get ${id}`);
        return stored.get(id)!;
      },
      executeLocalTask: async (id) => stored.get(id)!,
      ingest: async (id) => {
        log.push(`ingest ${id}`);
        return [{ id: 'A1' } as Asset, { id: 'A2' } as Asset];
      },
      approve: async (id) => stored.get(id)!,
      accept: async (id) => stored.get(id)!,
      notify: () => undefined,
      log: () => undefined,
      errorText: (e) => (e instanceof Error ? e.message : String(e)),
    },
    () => (clock += 3000),
  );
  const canvas: CanvasNode[] = [
    { id: 'n-A1', assetId: 'A1', threadId: 'thread-1', role: 'output', hiddenAt: null },
    { id: 'n-A2', assetId: 'A2', threadId: 'thread-1', role: 'output', hiddenAt: null },
    { id: 'n-other', assetId: 'A1', threadId: 'thread-2', role: 'output', hiddenAt: null },
  ] as CanvasNode[];
  let refusal: string | null = null;
  let made = 0;
  const deps = {
    start: async (a: Record<string, unknown>) => {
      log.push(`start ${JSON.stringify(a)}`);
      if (refusal) throw new Error(refusal);
      const r = cloudRun(`run-${++made}`, 'queued', { intentPrompt: a.intentPrompt as string });
      stored.set(r.runId, r);
      return r;
    },
    list: async () => {
      log.push('list');
      return [...stored.values()];
    },
    cancel: async (id: string) => {
      log.push(`cancel ${id}`);
      return { ...stored.get(id)!, status: 'cancelled' };
    },
    ingest: async (id: string) => {
      log.push(`ingest again ${id}`);
      return [{ id: 'A1' } as Asset];
    },
    canvas: async () => canvas,
    runs,
    now: () => T0,
  };
  return {
    log,
    stored,
    runs,
    deps,
    refuse: (text: string) => (refusal = text),
    set: (r: CloudAgentRun) => stored.set(r.runId, r),
  };
}

function context(node: WorkflowNode) {
  const abort = new AbortController();
  const handles: StepHandle[] = [];
  const progress: string[] = [];
  const ctx: StepContext = {
    projectId: 'p',
    run: { id: 'wf-1', threadId: 'thread-1' },
    node,
    inputs: {
      texts: ['上游的文字'],
      images: [{ assetId: 'img-1', nodeId: 'node-1' }, { assetId: 'img-2' }, { assetId: 'img-1', nodeId: 'node-1' }],
      imagesByPort: {},
      profile: { profileId: 'vp-1', version: 2 },
      iteration: null,
    },
    isolatedSession: false,
    saveHandle: async (h) => void handles.push({ ...h }),
    progress: (t) => void progress.push(t),
    signal: abort.signal,
    doc: () => ({ schema_version: 1, nodes: [node] }),
  };
  return { ctx, abort, handles, progress };
}

const AGENT: WorkflowNode = { id: 'c1', kind: 'agent', agentTransport: 'cloud', prompt: ' 做一张海报 ', ratio: '3:4' };
const accepted = (id: string, extra: Partial<CloudAgentRun> = {}) =>
  cloudRun(id, 'succeeded', { feedbackAction: 'accept', ...extra });

describe('the cloud agent card in a workflow run', () => {
  it('saves what the start will leave, starts as the composer does, follows the shared poll and ingests once', async () => {
    const b = backend();
    const { ctx, handles, progress } = context(AGENT);
    const ending = cloudAgentDriver(b.deps).start(ctx);
    await vi.waitFor(() => expect(handles).toHaveLength(2));
    expect(b.log[0]).toMatch(/^start /);
    expect(handles[0]).toEqual({
      cloudGoal: '做一张海报\n\n上游的文字',
      cloudThreadId: 'thread-1',
      cloudStartedAt: T0,
    });
    expect(handles[1]).toMatchObject({ cloudRunId: 'run-1' });
    expect(JSON.parse(b.log[0].slice(6))).toMatchObject({
      intentPrompt: '做一张海报\n\n上游的文字',
      references: [
        { assetId: 'img-1', nodeId: 'node-1', promptToken: '@图1' },
        { assetId: 'img-2', nodeId: null, promptToken: '@图2' },
      ],
      ratio: '3:4',
      projectId: 'p',
      threadId: 'thread-1',
      visualProfileId: 'vp-1',
      skillId: null,
      htmlOptions: { captureMode: 'full_page' },
    });

    b.set(cloudRun('run-1', 'awaiting_result_feedback'));
    await b.runs.tick();
    expect(progress.at(-1)).toBe('Cloud Agent：等待确认结果');
    b.set(accepted('run-1'));
    await b.runs.tick();
    expect(await ending).toEqual({
      status: 'done',
      outputs: { image: { type: 'image', assetIds: ['A1', 'A2'], nodeIds: ['n-A1', 'n-A2'] } },
      resultNodeIds: ['n-A1', 'n-A2'],
    });
    expect(b.log.filter((l) => l.startsWith('ingest'))).toEqual(['ingest run-1']);
    expect(b.log.filter((l) => l.startsWith('start '))).toHaveLength(1);
  });

  it.each([
    ['cancelled', cloudRun('run-1', 'cancelled'), 'Cloud Agent 任务已取消'],
    ['failed with its reason', cloudRun('run-1', 'failed', { snapshot: { run: { error: '额度不足' } } }), '额度不足'],
  ])('ends the step failed when the run was %s', async (_, end, error) => {
    const b = backend();
    const { ctx } = context(AGENT);
    const ending = cloudAgentDriver(b.deps).start(ctx);
    await vi.waitFor(() => expect(b.stored.has('run-1')).toBe(true));
    b.set(end);
    await b.runs.tick();
    expect(await ending).toEqual({ status: 'failed', error });
  });

  describe('taken up after a reload', () => {
    const saved: StepHandle = { cloudGoal: '做一张海报\n\n上游的文字', cloudThreadId: 'thread-1', cloudStartedAt: T0 };

    it.each([
      [
        'by its saved run id',
        { ...saved, cloudRunId: 'kept' },
        [cloudRun('kept', 'running', { intentPrompt: '别的' })],
        'kept',
      ],
      [
        'by project, thread and goal when the id was not saved',
        saved,
        [
          cloudRun('older', 'running', { createdAt: T0 / 1000 - 600 }),
          cloudRun('other-thread', 'running', { threadId: 'thread-2' }),
          cloudRun('other-goal', 'running', { intentPrompt: '另一个目标' }),
          cloudRun('mine', 'running', { createdAt: T0 / 1000 + 1 }),
        ],
        'mine',
      ],
    ])('finds the run %s and never starts again', async (_, handle, listed, found) => {
      const b = backend();
      for (const r of listed) b.set(r);
      const { ctx, handles } = context(AGENT);
      const ending = cloudAgentDriver(b.deps).resume(ctx, handle);
      await vi.waitFor(() => expect(b.runs.state.get().runs.has(found)).toBe(true));
      if (!handle.cloudRunId) expect(handles).toEqual([{ ...saved, cloudRunId: found }]);
      b.set(cloudRun(found, 'cancelled'));
      await b.runs.tick();
      expect((await ending).status).toBe('failed');
      expect(b.log.filter((l) => l.startsWith('start '))).toEqual([]);
    });

    it('waits for the person when nothing the start left is found', async () => {
      const b = backend();
      b.set(cloudRun('older', 'running', { createdAt: T0 / 1000 - 600 }));
      const { ctx } = context(AGENT);
      expect(await cloudAgentDriver(b.deps).resume(ctx, saved)).toEqual({ status: 'waiting', reason: NOT_FOUND });
      expect(b.log).toEqual(['list']);
    });

    it('asks for the assets of a result an earlier window already took in', async () => {
      const b = backend();
      const snapshot = {
        artifacts: [{ id: 'a1', role: 'final_result', mime: 'image/png', sha256: 'h' }],
        _quorvelleAgentIngestV1: { schemaVersion: 1, fingerprint: 'kept:a1:h', completedAt: 1 },
      };
      b.set(accepted('kept', { snapshot }));
      const { ctx } = context(AGENT);
      const outcome = await cloudAgentDriver(b.deps).resume(ctx, { ...saved, cloudRunId: 'kept' });
      expect(outcome).toMatchObject({ status: 'done', outputs: { image: { assetIds: ['A1'], nodeIds: ['n-A1'] } } });
      expect(b.log.filter((l) => l.startsWith('ingest'))).toEqual(['ingest again kept']);
    });
  });

  it('stops following when the run is stopped, and cancels by the id or by what the start left', async () => {
    const b = backend();
    const { ctx, abort } = context(AGENT);
    const driver = cloudAgentDriver(b.deps);
    const ending = driver.start(ctx);
    await vi.waitFor(() => expect(b.stored.has('run-1')).toBe(true));
    abort.abort();
    await expect(ending).rejects.toBeInstanceOf(Aborted);
    await driver.cancel({ projectId: 'p', node: AGENT }, { cloudRunId: 'run-1' });
    expect(b.runs.state.get().runs.get('run-1')?.status).toBe('cancelled');
    // Without its id, the run is found by project, thread and goal first.
    b.set(cloudRun('run-2', 'running', { createdAt: T0 / 1000 + 2 }));
    await driver.cancel(
      { projectId: 'p', node: AGENT },
      { cloudGoal: '做一张海报\n\n上游的文字', cloudThreadId: 'thread-1', cloudStartedAt: T0 },
    );
    expect(b.log.filter((l) => l.startsWith('cancel '))).toEqual(['cancel run-1', 'cancel run-2']);
  });
});

describe('the skill card', () => {
  it.each([
    ['a retired skill is refused by the back end, its words on the card', 'quorvelle-html-layout-render', RETIRED],
    ['the unified skill starts', 'quorvelle-unified-agent', null],
  ])('%s', async (_, skill, refusal) => {
    const b = backend();
    if (refusal) b.refuse(refusal);
    const { ctx } = context({ id: 's1', kind: 'skill', skill, prompt: '做一张海报' });
    const ending = skillDriver(b.deps).start(ctx);
    await vi.waitFor(() => expect(b.log.some((l) => l.startsWith('start '))).toBe(true));
    expect(JSON.parse(b.log[0].slice(6))).toMatchObject({ skillId: skill });
    if (refusal) return expect(await ending).toEqual({ status: 'failed', error: refusal });
    b.set(cloudRun('run-1', 'cancelled'));
    await b.runs.tick();
    expect((await ending).status).toBe('failed');
  });

  it('needs a goal before anything is saved or sent', async () => {
    const b = backend();
    const { ctx, handles } = context({ id: 's1', kind: 'skill', skill: 'x', prompt: '' });
    ctx.inputs.texts = ['  '];
    expect(goalOf(ctx)).toBe('');
    expect(await skillDriver(b.deps).start(ctx)).toEqual({ status: 'failed', error: '请先写下要 Agent 完成的目标' });
    expect(handles).toEqual([]);
    expect(b.log).toEqual([]);
  });
});
