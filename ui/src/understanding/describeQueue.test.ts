import { describe, expect, it } from 'vitest';
import { CommandError } from '../ipc/transport';
import { DescribeQueue, queueProgress, type DescribePeers } from './describeQueue';
import { dimensionRows } from './UnderstandPanel';

/** A back end whose describes end only when the test says so. */
function peers(generated: Set<string> = new Set()) {
  const pending = new Map<string, { resolve: (v: string) => void; reject: (e: unknown) => void }>();
  const calls: { assetId: string; instruction: string | null; provider: string; jobId: string }[] = [];
  const cancels: string[] = [];
  const p: DescribePeers = {
    describe: (a) => {
      calls.push(a);
      return new Promise((resolve, reject) => pending.set(a.jobId, { resolve, reject }));
    },
    cancel: async (jobId) => {
      cancels.push(jobId);
      // The back end answers the running describe with its cancellation text.
      pending.get(jobId)?.reject(new CommandError('codex_describe_asset', 'codex: 已取消'));
    },
    isGenerated: async (id) => generated.has(id),
  };
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { p, pending, calls, cancels, settle };
}

const opts = { provider: 'codex' as const, instruction: '' };
const states = (q: DescribeQueue) => q.store.get().map((e) => `${e.assetId}:${e.state}`);

describe('describe queue', () => {
  it('runs two at a time, each with its own job id, and starts the next as one ends', async () => {
    const b = peers();
    const q = new DescribeQueue(b.p);
    q.add(['a', 'b', 'c'], { provider: 'quorvelle-cloud', instruction: '  画风  ' });
    expect(states(q)).toEqual(['a:running', 'b:running', 'c:queued']);
    expect(b.calls.map((c) => [c.assetId, c.provider, c.instruction])).toEqual([
      ['a', 'quorvelle-cloud', '画风'],
      ['b', 'quorvelle-cloud', '画风'],
    ]);
    expect(new Set(b.calls.map((c) => c.jobId)).size).toBe(2);
    b.pending.get(b.calls[0].jobId)!.resolve('A1');
    await b.settle();
    expect(states(q)).toEqual(['a:done', 'b:running', 'c:running']);
  });

  it('tells a cancellation from a failure and keeps the failure text', async () => {
    const b = peers();
    const q = new DescribeQueue(b.p);
    q.add(['a', 'b', 'c'], opts);
    q.cancel(q.store.get()[2].jobId); // queued: never reaches the back end
    q.cancel(q.store.get()[0].jobId);
    b.pending
      .get(b.calls[1].jobId)!
      .reject(new CommandError('codex_describe_asset', 'cloud: 反推需要先登录 Quorvelle Cloud'));
    await b.settle();
    expect(states(q)).toEqual(['a:cancelled', 'b:failed', 'c:cancelled']);
    expect(q.store.get()[1].error).toBe('cloud: 反推需要先登录 Quorvelle Cloud');
    expect(b.calls.map((c) => c.assetId)).toEqual(['a', 'b']);
    expect(b.cancels).toEqual([b.calls[0].jobId]);
    expect(queueProgress(q.store.get())).toEqual({ total: 3, done: 0, failed: 1, cancelled: 2, active: false });
  });

  it('sends no instruction when only blanks were typed, and does not queue an asset twice', () => {
    const b = peers();
    const q = new DescribeQueue(b.p);
    q.add(['a'], { provider: 'codex', instruction: '   ' });
    q.add(['a', 'b'], opts);
    expect(b.calls.map((c) => [c.assetId, c.instruction])).toEqual([
      ['a', null],
      ['b', null],
    ]);
  });

  it('says naming was handed on only for a generated picture', async () => {
    const b = peers(new Set(['gen']));
    const q = new DescribeQueue(b.p);
    q.add(['gen', 'imported'], opts);
    for (const c of b.calls) b.pending.get(c.jobId)!.resolve('id');
    await b.settle();
    expect(q.store.get().map((e) => [e.assetId, e.namingQueued])).toEqual([
      ['gen', true],
      ['imported', false],
    ]);
  });
});

describe('dimensionRows', () => {
  it.each([
    [null, []],
    [{}, []],
    [
      { mood: '宁静', composition: '居中', light: '' },
      [
        ['构图', '居中'],
        ['氛围', '宁静'],
      ],
    ],
    [
      { palette: '暖色', extra: '其他' },
      [
        ['色调', '暖色'],
        ['extra', '其他'],
      ],
    ],
  ])('%j', (dims, rows) => expect(dimensionRows(dims)).toEqual(rows));
});
