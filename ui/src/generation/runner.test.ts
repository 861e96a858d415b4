import { afterEach, describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { Asset, CanvasEdge, CanvasNode, CanvasSnapshot } from '../ipc/types';
import { PromptRunner, type RunnerDeps } from './runner';

const node = (id: string, more: Partial<CanvasNode>): CanvasNode => ({
  id,
  projectId: 'p1',
  threadId: 't1',
  kind: 'asset',
  assetId: null,
  role: null,
  payloadJson: '{"schema_version":1}',
  x: 0,
  y: 0,
  width: 190,
  height: 190,
  zIndex: 1,
  positionLocked: false,
  hiddenAt: null,
  createdAt: 1,
  updatedAt: 1,
  ...more,
});
const input = (from: string, to: string, ordinal: number): CanvasEdge => ({
  id: `e-${from}`,
  projectId: 'p1',
  threadId: 't1',
  fromNodeId: from,
  toNodeId: to,
  kind: 'input',
  ordinal,
  createdAt: 1,
});

// A Dreamina video turn that failed before this page was opened, its two pictures linked in.
const turn = node('turn', {
  kind: 'prompt',
  payloadJson: JSON.stringify({
    schema_version: 1,
    text: '海浪拍岸',
    provider: 'jimeng',
    job_id: 'j1',
    turn_key: 'k1',
    status: 'failed',
  }),
});
const snap: CanvasSnapshot = {
  canvas: { projectId: 'p1', draftJson: '{}', createdAt: 0, updatedAt: 0 },
  threads: [],
  nodes: [turn, node('r2', { assetId: 'a2', role: 'reference' }), node('r1', { assetId: 'a1', role: 'reference' })],
  groups: [],
  groupItems: [],
  edges: [input('r2', 'turn', 1), input('r1', 'turn', 0)],
  view: null,
};
const asset = (id: string) => ({ id, name: id, store_path: `/lib/${id}.png`, width: 800, height: 600 }) as Asset;

function deps(): RunnerDeps {
  return {
    projectId: 'p1',
    snapshot: () => snap,
    assets: () => new Map([asset('a1'), asset('a2')].map((a) => [a.id, a])),
    refresh: () => Promise.resolve(),
    reveal: () => {},
    createCard: () => Promise.resolve(null),
    addEdge: () => Promise.resolve(true),
    removeEdge: () => Promise.resolve(),
    selectedIds: () => [],
    assetsAdded: () => {},
  };
}

let runner: PromptRunner | null = null;
afterEach(() => runner?.close());

describe('prompt runner', () => {
  it('retries a turn after a reload from its card, its linked pictures and the recorded job', async () => {
    const b = installTestBackend({
      list_gen_jobs: () => [],
      recent_gen_sessions: () => [
        {
          id: 'j1',
          status: 'failed',
          error: '即梦: 视频任务状态通道已关闭',
          turn_key: 'k1',
          media: 'video',
          video_options: { duration: 6, kind: 'frames2video', model_version: 'seedance2.0', video_resolution: '720p' },
        },
      ],
      begin_generation_diagnostic: () => 'attempt-1',
      codex_create_image: () => Promise.reject(new Error('即梦: 当前视频模型不支持此分辨率')),
      finish_generation_diagnostic: () => null,
    });
    runner = new PromptRunner();
    runner.setDeps(deps());
    runner.open();
    await expect.poll(() => runner!.failureOf('j1', 'k1')).toBe('即梦: 视频任务状态通道已关闭');

    await expect(runner.retry(turn)).rejects.toThrow('即梦: 当前视频模型不支持此分辨率');
    const [args] = b.argsOf('codex_create_image');
    expect(args).toMatchObject({
      jobId: 'j1',
      prompt: '海浪拍岸',
      provider: 'jimeng',
      media: 'video',
      videoOptions: { kind: 'frames2video', model_version: 'seedance2.0', duration: 6, video_resolution: '720p' },
      referenceImages: ['/lib/a1.png', '/lib/a2.png'],
      referenceNodeIds: ['r1', 'r2'],
      diagnosticId: 'attempt-1',
    });
    expect(args.turnKey).not.toBe('k1');
    // The refused call closes its diagnostics attempt with the text the card shows.
    expect(b.argsOf('finish_generation_diagnostic')).toEqual([
      { attemptId: 'attempt-1', jobId: 'j1', error: '即梦: 当前视频模型不支持此分辨率' },
    ]);
    expect(runner.failureOf('j1', args.turnKey as string)).toBe('即梦: 当前视频模型不支持此分辨率');
  });

  it('refuses a draft before anything is sent, keeping its text', async () => {
    const b = installTestBackend({ list_gen_jobs: () => [], recent_gen_sessions: () => [] });
    runner = new PromptRunner();
    runner.setDeps(deps());
    // A card outside every thread cannot hold a turn.
    const draft = node('d', { kind: 'prompt', threadId: null, payloadJson: '{"schema_version":1,"text":"四张图"}' });
    runner.editDraft('d', { ...runner.draftOf(draft), engine: 'jimeng', count: 4 });
    await expect(runner.run(draft)).rejects.toThrow('新生成任务必须归属于项目画板中的创作线程');
    expect(runner.state.get().runs.get('d')).toMatchObject({ phase: 'failed' });
    expect(runner.draftOf(draft).prompt).toBe('四张图');
    expect(b.calls).toEqual([]);
  });
});
