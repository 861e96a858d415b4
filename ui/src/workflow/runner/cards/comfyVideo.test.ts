import { describe, expect, it } from 'vitest';
import type { ComfyVideoReply } from '../../../generation/api';
import type { Asset } from '../../../ipc/types';
import type { CardInputs, StepContext, StepHandle, StepOutcome } from '../types';
import { comfyVideoDriver } from './comfyVideo';

const reply = (
  status: ComfyVideoReply['status'],
  message: string = status,
  asset: Asset | null = null,
): ComfyVideoReply => ({
  status,
  message,
  asset,
  progress: null,
  elapsedMs: null,
});
const video = { id: 'vid' } as Asset;

function harness(replies: ComfyVideoReply[]) {
  const log: string[] = [];
  const calls: { action: string; requestId: string; input: unknown }[] = [];
  const abort = new AbortController();
  const inputs: CardInputs = {
    texts: ['从输入来的话'],
    images: [{ assetId: 'img' }],
    imagesByPort: { 'first-frame': [{ assetId: 'first' }], 'last-frame': [{ assetId: 'last' }] },
    profile: null,
    iteration: null,
  };
  const ctx: StepContext = {
    projectId: 'p',
    run: { id: 'r', threadId: 't' },
    node: { id: 'v', kind: 'comfy-video', prompt: '海边', ratio: '9:16' },
    inputs,
    isolatedSession: false,
    saveHandle: (h: StepHandle) => {
      log.push(`save ${JSON.stringify(h)}`);
      return Promise.resolve();
    },
    progress: () => undefined,
    signal: abort.signal,
    doc: () => ({ schema_version: 1, nodes: [] }),
  };
  const driver = comfyVideoDriver({
    newId: () => 'uuid-1',
    endpoint: () => 'http://127.0.0.1:8188',
    sleep: () => {
      log.push('wait');
      return Promise.resolve();
    },
    call: (action, _projectId, requestId, input = null) => {
      log.push(action);
      calls.push({ action, requestId, input });
      const next = replies.shift();
      return next ? Promise.resolve(next) : Promise.reject(new Error('no reply'));
    },
  });
  return { driver, ctx, log, calls, abort };
}

describe('the local video card', () => {
  it.each<[string, ComfyVideoReply[], StepOutcome, number]>([
    [
      'done at once',
      [reply('done', '视频已生成', video)],
      { status: 'done', outputs: { image: { type: 'image', assetIds: ['vid'] } } },
      0,
    ],
    [
      'queued, running, done',
      [reply('queued'), reply('running'), reply('done', '视频已生成', video)],
      { status: 'done', outputs: { image: { type: 'image', assetIds: ['vid'] } } },
      2,
    ],
    ['failed', [reply('running'), reply('failed', '显存不足')], { status: 'failed', error: '显存不足' }, 1],
    ['cancelled', [reply('cancelled', '本机生成已取消')], { status: 'failed', error: '本机生成已取消' }, 0],
    [
      'lost from sight',
      [reply('queued'), reply('unknown', '原任务暂不可见，请确认 ComfyUI 仍在运行；不会自动重新提交')],
      { status: 'waiting', reason: '原任务暂不可见，请确认 ComfyUI 仍在运行；不会自动重新提交' },
      1,
    ],
  ])('%s', async (_name, replies, outcome, statusCalls) => {
    const h = harness(replies);
    expect(await h.driver.start(h.ctx)).toEqual(outcome);
    // The id is saved before the one start; every later call only asks.
    expect(h.log.slice(0, 2)).toEqual(['save {"comfyPromptId":"uuid-1"}', 'start']);
    expect(h.calls.filter((c) => c.action === 'status')).toHaveLength(statusCalls);
    expect(h.log.filter((l) => l === 'wait')).toHaveLength(statusCalls);
    expect(new Set(h.calls.map((c) => c.requestId))).toEqual(new Set(['uuid-1']));
  });

  it('sends the frames of their ports, the prompt with what flows in, and the card settings', async () => {
    const h = harness([reply('done', '', video)]);
    await h.driver.start(h.ctx);
    expect(h.calls[0].input).toEqual({
      endpoint: 'http://127.0.0.1:8188',
      seconds: 5,
      ratio: '9:16',
      resolution: 0.8,
      firstFrame: 'first',
      lastFrame: 'last',
      prompt: '海边\n\n从输入来的话',
    });
  });

  it('picks a job up by its id without starting it again, and starts afresh only without one', async () => {
    const h = harness([reply('running'), reply('done', '', video)]);
    expect((await h.driver.resume(h.ctx, { comfyPromptId: 'old' })).status).toBe('done');
    expect(h.calls.map((c) => [c.action, c.requestId])).toEqual([
      ['status', 'old'],
      ['status', 'old'],
    ]);
    const fresh = harness([reply('done', '', video)]);
    await fresh.driver.resume(fresh.ctx, {});
    expect(fresh.log.slice(0, 2)).toEqual(['save {"comfyPromptId":"uuid-1"}', 'start']);
  });

  it('stops asking once the run is stopped, and cancels by the saved id', async () => {
    const h = harness([reply('running'), reply('running')]);
    h.abort.abort();
    expect((await h.driver.start(h.ctx)).status).toBe('failed');
    expect(h.calls.map((c) => c.action)).toEqual(['start']);
    const c = harness([reply('cancelled')]);
    await c.driver.cancel({ projectId: 'p', node: c.ctx.node }, { comfyPromptId: 'uuid-9' });
    expect(c.calls.map((x) => [x.action, x.requestId])).toEqual([['cancel', 'uuid-9']]);
  });
});
