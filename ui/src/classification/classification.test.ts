import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClassifierStatus } from '../ipc/types';
import { Poller } from '../common/poller';
import { isOwnRun, mergeProgress, newResults, provenanceText, type Scope } from './statusMerge';

function status(over: Partial<ClassifierStatus> = {}): ClassifierStatus {
  return {
    run_id: 'r1',
    recent_results: [],
    recent_cloud_handoffs: [],
    folder_root: null,
    global_scope: false,
    project_id: null,
    supported: true,
    installed: true,
    enabled: true,
    busy: true,
    phase: 'classifying',
    done: 1,
    total: 10,
    failed: 0,
    qiv_done: 0,
    cloud_running: 0,
    cloud_queued: 0,
    download_done: 0,
    download_total: 500,
    message: '',
    last_error: '',
    current_asset: null,
    qiv_progress: null,
    model: 'pack-1',
    acceleration: 'cpu',
    vector_supported: true,
    vector_installed: true,
    ...over,
  };
}

describe('status merge', () => {
  // The event's own view of installation and switches is never trusted; model and size only when given.
  it.each([
    {
      name: 'switches and installs stay from the reply',
      event: { enabled: false, supported: false, installed: false, vector_supported: false, vector_installed: false },
      want: { enabled: true, supported: true, installed: true, vector_supported: true, vector_installed: true },
    },
    { name: 'empty model keeps the known one', event: { model: '' }, want: { model: 'pack-1' } },
    { name: 'a new model replaces it', event: { model: 'qiv' }, want: { model: 'qiv' } },
    { name: 'zero download size keeps the known one', event: { download_total: 0 }, want: { download_total: 500 } },
    {
      name: 'counts, phase and texts come from the event',
      event: { done: 7, phase: 'finished', message: '完成', last_error: '网络错误' },
      want: { done: 7, phase: 'finished', message: '完成', last_error: '网络错误' },
    },
  ])('$name', ({ event, want }) => {
    expect(mergeProgress(status(), status(event))).toMatchObject(want);
  });

  it('takes the first event whole when no reply came yet', () => {
    const e = status({ installed: false });
    expect(mergeProgress(null, e)).toBe(e);
  });

  it.each<[string, Partial<ClassifierStatus>, Scope, boolean]>([
    ['library run on the library panel', {}, { kind: 'library' }, true],
    ['project run on the library panel', { project_id: 'p' }, { kind: 'library' }, false],
    ['project run on its project', { project_id: 'p' }, { kind: 'project', projectId: 'p' }, true],
    ['project run on another project', { project_id: 'p' }, { kind: 'project', projectId: 'q' }, false],
    ['folder run on its folder', { folder_root: '/a' }, { kind: 'folder', root: '/a' }, true],
    ['folder run on a subfolder', { folder_root: '/a' }, { kind: 'folder', root: '/a/b' }, false],
    ['global run on the data-folder panel', { global_scope: true }, { kind: 'global' }, true],
    ['global run on the library panel', { global_scope: true }, { kind: 'library' }, false],
  ])('%s', (_, s, scope, own) => {
    expect(isOwnRun(status(s), scope)).toBe(own);
  });

  it('shows as new only the results after the last done seen of the same run', () => {
    const results = [1, 2, 3].map((sequence) => ({
      sequence,
      asset: { id: `a${sequence}`, name: '', thumb_path: null, position: 0 },
      tags: [],
      error: null,
    }));
    const s = status({ recent_results: results });
    expect(newResults(s, { runId: 'r1', done: 2 }).map((r) => r.sequence)).toEqual([3]);
    expect(newResults(s, { runId: 'old', done: 2 }).map((r) => r.sequence)).toEqual([1, 2, 3]);
  });

  it.each([
    ['cloud', 'Cloud 补充'],
    ['library', '来自主库规则'],
    ['local', '本地模型发现'],
    ['other', '来源未记录'],
    [null, '来源未记录'],
  ])('provenance %s reads %s', (kind, text) => {
    expect(provenanceText(kind)).toBe(text);
  });
});

describe('pollers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks every interval while open and never after closing, dropping a late reply', async () => {
    let n = 0;
    const seen: number[] = [];
    const p = new Poller(
      async () => ++n,
      1000,
      (v) => seen.push(v),
    );
    p.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toEqual([1, 2, 3, 4]);
    let release!: (v: number) => void;
    const slow = new Poller(
      () => new Promise<number>((r) => (release = r)),
      1000,
      (v) => seen.push(v),
    );
    slow.start();
    slow.stop();
    release(99);
    p.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([1, 2, 3, 4]);
  });

  it('skips a tick while the last call is out, and redraws only a changed text', async () => {
    const replies = [['a'], ['a'], ['a', 'b'], ['a', 'b']];
    let answer!: () => void;
    let i = 0;
    const drawn: string[][] = [];
    const p = new Poller(
      () => new Promise<string[]>((r) => (answer = () => r(replies[Math.min(i++, replies.length - 1)]))),
      3000,
      (v) => drawn.push(v),
      { sameTextNoRedraw: true },
    );
    p.start();
    await vi.advanceTimersByTimeAsync(9000);
    // Three ticks passed while the first call was out: still one call.
    expect(p.calls).toBe(1);
    for (let k = 0; k < 3; k++) {
      answer();
      await vi.advanceTimersByTimeAsync(3000);
    }
    answer();
    await vi.advanceTimersByTimeAsync(0);
    p.stop();
    expect(p.calls).toBe(4);
    expect(drawn).toEqual([['a'], ['a', 'b']]);
    expect(p.redraws).toBe(2);
  });
});
