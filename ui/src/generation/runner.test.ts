import { afterEach, describe, expect, it, vi } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { Asset, CanvasEdge, CanvasNode, CanvasSnapshot } from '../ipc/types';
import { LINKED_COMFY_KEY } from '../common/comfyAddress';
import { CommandError } from '../ipc/transport';
import { DEFAULT_COMFY_ENDPOINT, newDraft, type Draft } from './requestBuilder';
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
    removeCard: () => Promise.resolve(true),
    addEdge: () => Promise.resolve(true),
    removeEdge: () => Promise.resolve(),
    selectedIds: () => [],
    assetsAdded: () => {},
  };
}

let runner: PromptRunner | null = null;
afterEach(() => {
  runner?.close();
  vi.useRealTimers();
  sessionStorage.clear();
  localStorage.clear();
});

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
      codex_create_image: () => Promise.reject(new Error('即梦: 当前视频模型不支持此分辨率')),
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
    });
    expect(args.turnKey).not.toBe('k1');
    // One call per run: the back end opens and closes the diagnostics attempt of the turn itself.
    expect(args).not.toHaveProperty('diagnosticId');
    expect(b.argsOf('begin_generation_diagnostic')).toEqual([]);
    expect(b.argsOf('finish_generation_diagnostic')).toEqual([]);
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
  it('follows a ComfyUI run to its video, placed by the back end beside the card, and finds it again after a reload', async () => {
    vi.useFakeTimers();
    const video = { id: 'v1', name: '片段', store_path: '/lib/v1.mp4', width: 1376, height: 768 } as Asset;
    const replies = [
      { status: 'queued', message: '已加入本机队列', asset: null, progress: null, elapsedMs: null },
      {
        status: 'running',
        message: '本机正在生成视频',
        asset: null,
        progress: { label: '采样', value: 3, max: 8 },
        elapsedMs: null,
      },
      { status: 'done', message: '视频已生成', asset: video, progress: null, elapsedMs: 9000 },
    ];
    const b = installTestBackend({ comfy_video: () => replies.shift() });
    const placedByPage: unknown[] = [];
    let refreshed = 0;
    let added = 0;
    const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"镜头推进"}' });
    const withFrame: CanvasSnapshot = {
      ...snap,
      nodes: [...snap.nodes, card],
      edges: [...snap.edges, input('r1', 'd', 0)],
    };
    runner = new PromptRunner();
    runner.setDeps({
      ...deps(),
      snapshot: () => withFrame,
      refresh: () => (refreshed++, Promise.resolve()),
      assetsAdded: () => void added++,
      createCard: (v) => (placedByPage.push(v), Promise.resolve(null)),
      addEdge: (e) => (placedByPage.push(e), Promise.resolve(true)),
    });
    runner.editDraft('d', { ...runner.draftOf(card), engine: 'comfy', media: 'video' });
    await runner.run(card);
    const [start] = b.argsOf('comfy_video');
    // The start names the card, which is what the back end records the run with and places beside.
    expect(start).toMatchObject({
      action: 'start',
      projectId: 'p1',
      nodeId: 'd',
      input: { firstFrame: 'a1', lastFrame: null, prompt: '镜头推进', seconds: 5, ratio: 'auto', resolution: 0.8 },
    });
    await vi.advanceTimersByTimeAsync(2000);
    expect(runner.state.get().runs.get('d')).toMatchObject({ phase: 'running', text: '采样 3/8' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.argsOf('comfy_video').map((a) => [a.action, a.requestId, a.nodeId])).toEqual([
      ['start', start.requestId, 'd'],
      ['status', start.requestId, null],
      ['status', start.requestId, null],
    ]);
    expect(runner.state.get().runs.get('d')).toMatchObject({ phase: 'done', text: '视频已生成' });
    // The page reads the canvas the back end wrote; it makes no card or link itself.
    expect(placedByPage).toEqual([]);
    expect([refreshed, added]).toEqual([1, 1]);
    expect(Object.keys(localStorage)).toEqual([]);

    // A page opened while a run was under way asks the back end for it, and for its status; it
    // never starts it again.
    b.handlers.comfy_video_runs = () => [{ requestId: 'r-old', nodeId: 'd', input: start.input }];
    replies.push({
      status: 'unknown',
      message: '未找到本地提交记录；请核对本机队列，不会重新提交',
      asset: null,
      progress: null,
      elapsedMs: null,
    });
    const again = new PromptRunner();
    again.setDeps({ ...deps(), snapshot: () => withFrame });
    b.handlers.list_gen_jobs = () => [];
    b.handlers.recent_gen_sessions = () => [];
    again.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(b.argsOf('comfy_video_runs')).toEqual([{ projectId: 'p1' }]);
    expect(b.argsOf('comfy_video').at(-1)).toMatchObject({ action: 'status', requestId: 'r-old', input: null });
    expect(again.state.get().runs.get('d')).toMatchObject({
      phase: 'failed',
      text: '未找到本地提交记录；请核对本机队列，不会重新提交',
    });
    again.close();
  });

  it('sends an OpenAI-compatible run with its card, and shows the pictures the back end placed', async () => {
    const b = installTestBackend({ openai_spike_generate_image: () => ['a9'] });
    const placedByPage: unknown[] = [];
    let refreshed = 0;
    const card = node('o', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"红色的门"}' });
    runner = new PromptRunner();
    runner.setDeps({
      ...deps(),
      snapshot: () => ({ ...snap, nodes: [...snap.nodes, card] }),
      refresh: () => (refreshed++, Promise.resolve()),
      createCard: (v) => (placedByPage.push(v), Promise.resolve(null)),
      addEdge: (e) => (placedByPage.push(e), Promise.resolve(true)),
    });
    runner.editDraft('o', { ...runner.draftOf(card), engine: 'openai' });
    await runner.run(card);
    await expect.poll(() => runner!.state.get().runs.get('o')?.phase).toBe('done');
    expect(b.argsOf('openai_spike_generate_image')).toMatchObject([
      { prompt: '红色的门', projectId: 'p1', nodeId: 'o' },
    ]);
    expect(placedByPage).toEqual([]);
    expect(refreshed).toBe(1);
  });

  it('starts a ComfyUI draft on the address the settings found ready, unless the user chose one', () => {
    const LINKED = 'http://127.0.0.1:8188';
    type Edit = (d: Draft) => Draft;
    const onComfy: Edit = (d) => ({ ...d, engine: 'comfy', media: 'video' });
    const typed: Edit = (d) => ({ ...d, comfy: { ...d.comfy, endpoint: 'http://10.0.0.5:8188' } });
    const CASES: [string, string | null, Edit[], string][] = [
      ['nothing linked', null, [onComfy], DEFAULT_COMFY_ENDPOINT],
      ['linked, a new draft', LINKED, [], LINKED],
      ['linked, switched to ComfyUI', LINKED, [onComfy], LINKED],
      ['text typed on another engine, then switched', LINKED, [(d) => ({ ...d, prompt: '海浪' }), onComfy], LINKED],
      ['the user typed an address', LINKED, [onComfy, typed], 'http://10.0.0.5:8188'],
      ['a stored address with a password is not used', 'http://me:pw@10.0.0.2:8188', [onComfy], DEFAULT_COMFY_ENDPOINT],
    ];
    for (const [name, linked, edits, want] of CASES) {
      localStorage.clear();
      sessionStorage.clear();
      if (linked) localStorage.setItem(LINKED_COMFY_KEY, linked);
      const r = new PromptRunner();
      r.setDeps(deps());
      const card = node(`c-${name}`, { kind: 'prompt', payloadJson: '{"schema_version":1}' });
      for (const e of edits) r.editDraft(card.id, e(r.draftOf(card)));
      expect(r.draftOf(card).comfy.endpoint, name).toBe(want);
      // What was typed or chosen survives a reload of the page.
      expect(new PromptRunner().draftOf(card).comfy.endpoint, name).toBe(want);
    }
  });

  it('follows a ComfyUI run the back end recorded in every window, and ends it in each on what any of them heard', async () => {
    vi.useFakeTimers();
    const video = { id: 'v1', name: '片段', store_path: '/lib/v1.mp4', width: 1376, height: 768 } as Asset;
    const done = { status: 'done', message: '视频已生成', asset: video, progress: null, elapsedMs: 9000 };
    const running = { status: 'running', message: '本机正在生成视频', asset: null, progress: null, elapsedMs: null };
    const ran = { endpoint: 'http://127.0.0.1:8188', seconds: 7, ratio: '16:9', resolution: 1 };
    const runs = [
      { requestId: 'r1', nodeId: 'd', input: { ...ran, firstFrame: 'a1', lastFrame: null, prompt: '镜头推进' } },
    ];
    const b = installTestBackend({
      list_gen_jobs: () => [],
      recent_gen_sessions: () => [],
      comfy_video_runs: () => runs,
      comfy_video: () => running,
    });
    const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"镜头推进"}' });
    const stored: CanvasSnapshot = { ...snap, nodes: [...snap.nodes, card], edges: [...snap.edges] };
    const placedByPage: unknown[] = [];
    const refreshes = [0, 0];
    const canvasOf = (w: number): RunnerDeps => ({
      ...deps(),
      snapshot: () => stored,
      refresh: () => (refreshes[w]++, Promise.resolve()),
      createCard: (v) => (placedByPage.push(v), Promise.resolve(null)),
      addEdge: (e) => (placedByPage.push(e), Promise.resolve(true)),
    });
    // The window that started it has the draft; the other one takes it from the recorded run.
    sessionStorage.setItem('qv.draft.d', JSON.stringify({ ...newDraft('镜头推进', 'comfy'), comfy: ran }));
    const windows = [new PromptRunner(), new PromptRunner()];
    windows.forEach((w, i) => {
      w.setDeps(canvasOf(i));
      w.open();
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(windows.map((w) => w.state.get().runs.get('d')?.phase)).toEqual(['running', 'running']);
    sessionStorage.clear();
    const third = new PromptRunner();
    third.setDeps(canvasOf(0));
    third.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(third.draftOf(card)).toMatchObject({ engine: 'comfy', media: 'video', prompt: '镜头推进', comfy: ran });
    third.close();

    // Another run's news, or another canvas's, changes nothing.
    b.emit('comfy://video-changed', { requestId: 'r9', projectId: 'p1', nodeId: 'd', reply: done });
    b.emit('comfy://video-changed', { requestId: 'r1', projectId: 'p2', nodeId: 'd', reply: done });
    await vi.advanceTimersByTimeAsync(0);
    expect(windows.map((w) => w.state.get().runs.get('d')?.phase)).toEqual(['running', 'running']);
    // The end heard from a call made elsewhere ends the run in both windows before their next poll.
    const asked = b.argsOf('comfy_video').length;
    b.emit('comfy://video-changed', { requestId: 'r1', projectId: 'p1', nodeId: 'd', reply: done });
    b.emit('comfy://video-changed', { requestId: 'r1', projectId: 'p1', nodeId: 'd', reply: done });
    await vi.advanceTimersByTimeAsync(0);
    for (const w of windows) expect(w.state.get().runs.get('d')).toMatchObject({ phase: 'done', text: '视频已生成' });
    // Each window read the canvas once for the video; neither placed anything nor asked again.
    expect(refreshes).toEqual([1, 1]);
    expect(placedByPage).toEqual([]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(b.argsOf('comfy_video').length).toBe(asked);
    // Each window asked only for the status of the run it found; neither started it again.
    expect(new Set(b.argsOf('comfy_video').map((a) => [a.action, a.requestId].join(' ')))).toEqual(
      new Set(['status r1']),
    );
    for (const w of windows) w.close();
  });

  it('a refused start leaves the card failed, and a failed status call of a recorded run too', async () => {
    installTestBackend({
      list_gen_jobs: () => [],
      recent_gen_sessions: () => [],
      comfy_video_runs: () => [{ requestId: 'r2', nodeId: 'd', input: { prompt: '镜头推进' } }],
      comfy_video: () => Promise.reject(new Error('本机 ComfyUI 没有回应')),
    });
    const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"镜头推进"}' });
    const withFrame: CanvasSnapshot = {
      ...snap,
      nodes: [...snap.nodes, card],
      edges: [...snap.edges, input('r1', 'd', 0)],
    };
    for (const [name, pickedUp] of [
      ['started here', false],
      ['found from the back end', true],
    ] as const) {
      const r = new PromptRunner();
      r.setDeps({ ...deps(), snapshot: () => withFrame });
      if (pickedUp) {
        r.open();
      } else {
        r.editDraft('d', { ...r.draftOf(card), engine: 'comfy', media: 'video' });
        await r.run(card);
      }
      await expect.poll(() => r.state.get().runs.get('d')?.phase, { message: name }).toBe('failed');
      expect(r.state.get().runs.get('d')?.text, name).toBe('本机 ComfyUI 没有回应');
      r.close();
    }
  });

  it('runs a draft into its own place and takes the draft away once the turn has its card, not before', async () => {
    // How the back end answers the run, whether it takes the draft away, and whether the draft
    // should still be there, with what was typed into it, afterwards.
    const cases = [
      ['the turn started', 'started', true, false],
      ['the run refused before the turn had a card', 'refused', true, true],
      ['the removal refused', 'started', false, true],
    ] as const;
    for (const [name, answer, removable, stays] of cases) {
      const b = installTestBackend({ list_gen_jobs: () => [], recent_gen_sessions: () => [] });
      b.handlers.codex_create_image = (args) => {
        if (answer === 'refused') return Promise.reject(new Error('codex: 额度已用完'));
        b.emit('codex://chunk', { kind: 'started', job_id: args.jobId, media: 'image' });
        // Still running when the test ends.
        return new Promise(() => {});
      };
      const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"雪山"}' });
      const removed: string[] = [];
      const r = new PromptRunner();
      r.setDeps({
        ...deps(),
        snapshot: () => ({ ...snap, nodes: [...snap.nodes, card] }),
        removeCard: (id) => (removed.push(id), Promise.resolve(removable)),
      });
      r.editDraft('d', { ...r.draftOf(card), prompt: '雪山，改过' });
      const ran = r.run(card);
      if (answer === 'refused') await expect(ran, name).rejects.toThrow('codex: 额度已用完');
      else await ran;
      await expect.poll(() => b.argsOf('codex_create_image').length).toBe(1);
      const [args] = b.argsOf('codex_create_image');
      // The back end puts the turn's card where the draft is.
      expect(args, name).toMatchObject({ prompt: '雪山，改过', retryAnchorNodeId: 'd', threadId: 't1' });
      await Promise.resolve();
      expect(removed, name).toEqual(answer === 'started' ? ['d'] : []);
      expect(sessionStorage.getItem('qv.draft.d') !== null, name).toBe(stays);
      expect(r.draftOf(card).prompt, name).toBe(stays ? '雪山，改过' : '雪山');
      r.close();
      sessionStorage.clear();
    }
  });

  it('retries a turn without placing it on the draft it first ran from', async () => {
    const b = installTestBackend({ list_gen_jobs: () => [], recent_gen_sessions: () => [] });
    let calls = 0;
    b.handlers.codex_create_image = (args) => {
      calls++;
      b.emit('codex://chunk', { kind: 'started', job_id: args.jobId, media: 'image' });
      return Promise.reject(new Error('codex: 额度已用完'));
    };
    const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"雪山"}' });
    runner = new PromptRunner();
    runner.setDeps({ ...deps(), snapshot: () => ({ ...snap, nodes: [...snap.nodes, card] }) });
    await runner.run(card);
    await expect.poll(() => calls).toBe(1);
    const [first] = b.argsOf('codex_create_image');
    const turnCard = node('gen', {
      kind: 'prompt',
      payloadJson: JSON.stringify({ schema_version: 1, text: '雪山', job_id: first.jobId, turn_key: first.turnKey }),
    });
    await runner.retry(turnCard).catch(() => {});
    await expect.poll(() => calls).toBe(2);
    const [, again] = b.argsOf('codex_create_image');
    expect(again).toMatchObject({ jobId: first.jobId, prompt: '雪山' });
    expect(again.retryAnchorNodeId ?? null).toBeNull();
  });
  it('tells a cancelled turn from a failed one by the kind of its rejection, not its words', async () => {
    const cases = [
      ['cancelled', new CommandError('codex_create_image', 'codex: 已取消', 'cancelled'), 'cancelled'],
      ['cancelled, reworded', new CommandError('codex_create_image', '生成被用户停止', 'cancelled'), 'cancelled'],
      ['the old words without the kind', new CommandError('codex_create_image', 'codex: 已取消'), 'failed'],
    ] as const;
    for (const [name, rejection, phase] of cases) {
      const b = installTestBackend({ list_gen_jobs: () => [], recent_gen_sessions: () => [] });
      b.handlers.codex_create_image = (args) => {
        b.emit('codex://chunk', { kind: 'started', job_id: args.jobId, media: 'image' });
        return Promise.reject(rejection);
      };
      const card = node('d', { kind: 'prompt', payloadJson: '{"schema_version":1,"text":"雪山"}' });
      const r = new PromptRunner();
      r.setDeps({ ...deps(), snapshot: () => ({ ...snap, nodes: [...snap.nodes, card] }) });
      await r.run(card);
      await expect.poll(() => r.state.get().runs.get('d')?.phase, { message: name }).toBe(phase);
      expect(r.state.get().runs.get('d')?.text, name).toBe(rejection.message);
      const [args] = b.argsOf('codex_create_image');
      expect(r.watch.jobs.get().get(args.jobId as string)?.phase, name).toBe(phase);
      r.close();
      sessionStorage.clear();
    }
  });
});
