import { describe, expect, it, vi } from 'vitest';
import type { Asset, CloudAgentRun } from '../ipc/types';
import { AgentRuns, type AgentRunsDeps } from './agentRuns';

const run = (over: Partial<CloudAgentRun> = {}): CloudAgentRun => ({
  runId: 'r1',
  conversationId: 'c1',
  skillId: 'quorvelle-unified-agent',
  status: 'running',
  intentPrompt: '目标',
  referenceAssetIds: [],
  projectId: 'p1',
  threadId: 't1',
  creativeLaunchId: 'l1',
  snapshot: {},
  feedbackAction: null,
  finalAssetId: null,
  createdAt: 1,
  updatedAt: 1,
  ...over,
});

const localTask = (callId: string) =>
  run({ status: 'awaiting_local_task', snapshot: { pendingLocalTask: { callId, provider: 'codex' } } });

const accepted = (checkpoint?: string) =>
  run({
    status: 'succeeded',
    feedbackAction: 'accept',
    snapshot: {
      artifacts: [{ id: 'a1', role: 'final_result', mime: 'image/png', sha256: 'x' }],
      ...(checkpoint ? { _quorvelleAgentIngestV1: { schemaVersion: 1, fingerprint: checkpoint, completedAt: 1 } } : {}),
    },
  });

/** A call the test answers when it wants. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(over: Partial<AgentRunsDeps> = {}) {
  const deps = {
    list: vi.fn(() => Promise.resolve<CloudAgentRun[]>([])),
    get: vi.fn((id: string) => Promise.resolve(run({ runId: id }))),
    executeLocalTask: vi.fn((id: string) => Promise.resolve(run({ runId: id }))),
    ingest: vi.fn(() => Promise.resolve<Asset[]>([])),
    approve: vi.fn((id: string) => Promise.resolve(run({ runId: id }))),
    accept: vi.fn((id: string) => Promise.resolve(run({ runId: id }))),
    notify: vi.fn(),
    log: vi.fn(),
    errorText: (e: unknown) => String(e),
    ...over,
  };
  return { deps, runs: new AgentRuns(deps) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the list', () => {
  it('is read once per window however often it is asked for', async () => {
    const { deps, runs } = setup({ list: vi.fn(() => Promise.resolve([run(), run({ runId: 'r2' })])) });
    await Promise.all([runs.load(), runs.load()]);
    await runs.load();
    expect(deps.list).toHaveBeenCalledTimes(1);
    expect([...runs.state.get().runs.keys()]).toEqual(['r1', 'r2']);
  });
});

describe('local tasks', () => {
  it('runs one call per run at a time, and a later poll asks again after it ends', async () => {
    const first = deferred<CloudAgentRun>();
    const { deps, runs } = setup({ executeLocalTask: vi.fn(() => first.promise) });
    runs.put(localTask('call-1'));
    runs.put(localTask('call-1'));
    runs.put(localTask('call-2'));
    expect(deps.executeLocalTask).toHaveBeenCalledTimes(1);
    expect(runs.state.get().localBusy.get('r1')).toBe('call-1');
    // The reply still names the task: stored, but not asked again before the next poll.
    first.resolve(localTask('call-1'));
    await settle();
    expect(deps.executeLocalTask).toHaveBeenCalledTimes(1);
    expect(runs.state.get().localBusy.size).toBe(0);
    runs.put(localTask('call-1'));
    expect(deps.executeLocalTask).toHaveBeenCalledTimes(2);
  });

  it('shows a failure on the card until the task succeeds or another task replaces it', async () => {
    const execute = vi.fn((): Promise<CloudAgentRun> => Promise.reject(new Error('codex: 超时')));
    const { deps, runs } = setup({ executeLocalTask: execute });
    runs.put(localTask('call-1'));
    await settle();
    expect(runs.state.get().localFailed.get('r1')).toEqual({ callId: 'call-1', text: 'Error: codex: 超时' });
    expect(deps.log).toHaveBeenCalled();

    // The next poll retries the same task; the failure stays shown meanwhile.
    execute.mockImplementation(() => Promise.resolve(run({ status: 'running' })));
    runs.put(localTask('call-1'));
    expect(runs.state.get().localFailed.has('r1')).toBe(true);
    await settle();
    expect(deps.executeLocalTask).toHaveBeenCalledTimes(2);
    expect(runs.state.get().localFailed.has('r1')).toBe(false);

    execute.mockImplementation(() => Promise.reject(new Error('坏了')));
    runs.put(localTask('call-2'));
    await settle();
    expect(runs.state.get().localFailed.get('r1')?.callId).toBe('call-2');
    runs.put(localTask('call-3'));
    expect(runs.state.get().localFailed.has('r1')).toBe(false);
  });

  it('leaves runs without a pending task alone', () => {
    const { deps, runs } = setup();
    runs.put(run({ status: 'awaiting_local_task' }));
    runs.put(run({ status: 'running', snapshot: { pendingLocalTask: { callId: 'x', provider: 'codex' } } }));
    expect(deps.executeLocalTask).not.toHaveBeenCalled();
  });
});

describe('ingest', () => {
  const fingerprint = 'r1:a1:x';

  it('brings an accepted result in once, reads the run again, then tells how many pictures arrived', async () => {
    const ingest = deferred<Asset[]>();
    const { deps, runs } = setup({
      ingest: vi.fn(() => ingest.promise),
      get: vi.fn(() => Promise.resolve(accepted(fingerprint))),
    });
    runs.put(accepted());
    runs.put(accepted());
    expect(deps.ingest).toHaveBeenCalledTimes(1);
    expect(runs.state.get().ingesting.has('r1')).toBe(true);
    ingest.resolve([{} as Asset, {} as Asset]);
    await settle();
    expect(deps.get).toHaveBeenCalledWith('r1');
    expect(deps.notify).toHaveBeenCalledWith('Agent 生成完成，2 张产物已加入素材库', 'info');
    expect(runs.state.get().ingesting.size).toBe(0);
    // The stored checkpoint now matches: nothing more to do.
    runs.put(accepted(fingerprint));
    expect(deps.ingest).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no project', run({ ...accepted(), projectId: null })],
    ['no thread', run({ ...accepted(), threadId: null })],
    ['not accepted', run({ ...accepted(), feedbackAction: 'retry' })],
    ['a checkpoint that matches', accepted(fingerprint)],
  ])('skips a run with %s', (_, r) => {
    const { deps, runs } = setup();
    runs.put(r);
    expect(deps.ingest).not.toHaveBeenCalled();
  });

  it('does not repeat a failed ingest of the same result until asked', async () => {
    const { deps, runs } = setup({ ingest: vi.fn(() => Promise.reject(new Error('确认尚未完成'))) });
    runs.put(accepted('stale'));
    await settle();
    expect(runs.state.get().ingestFailed.get('r1')).toBe('Error: 确认尚未完成');
    expect(deps.notify).toHaveBeenCalledWith('Agent 产物入库失败：Error: 确认尚未完成', 'error');
    runs.put(accepted('stale'));
    expect(deps.ingest).toHaveBeenCalledTimes(1);
    runs.retryIngest('r1');
    expect(deps.ingest).toHaveBeenCalledTimes(2);
  });
});

describe('automatic mode', () => {
  const waiting = run({ status: 'awaiting_approval', snapshot: { approvals: [{ id: 'ap', status: 'pending' }] } });
  const result = run({ status: 'awaiting_result_feedback' });

  it('is off unless chosen for the run', () => {
    const { deps, runs } = setup();
    runs.put(waiting);
    runs.put(result);
    expect(deps.approve).not.toHaveBeenCalled();
    expect(deps.accept).not.toHaveBeenCalled();
  });

  it('approves the pending plan and accepts the result once each', async () => {
    const { deps, runs } = setup();
    runs.put(waiting);
    runs.setAuto('r1', true);
    runs.put(waiting);
    expect(deps.approve).toHaveBeenCalledTimes(1);
    expect(deps.approve).toHaveBeenCalledWith('r1', 'ap');
    await settle();
    runs.put(result);
    runs.put(result);
    expect(deps.accept).toHaveBeenCalledTimes(1);
    // Another run keeps asking the person.
    runs.put({ ...waiting, runId: 'r2' });
    expect(deps.approve).toHaveBeenCalledTimes(1);
  });
});

describe('the poller clock', () => {
  it('asks only for live runs, each at most once per interval', async () => {
    let now = 0;
    const get = vi.fn((id: string) => Promise.resolve(run({ runId: id })));
    const { deps } = setup({ get });
    const runs = new AgentRuns(deps, () => now);
    runs.put(run({ runId: 'live' }));
    runs.put(run({ runId: 'done', status: 'succeeded' }));
    await runs.tick();
    now = 1000;
    await runs.tick();
    now = 2500;
    await runs.tick();
    expect(get.mock.calls.map((c) => c[0])).toEqual(['live', 'live']);
  });
});
