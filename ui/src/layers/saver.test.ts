import { afterEach, describe, expect, it, vi } from 'vitest';
import { createSaver } from './saver';

afterEach(() => vi.useRealTimers());

describe('debounced saver', () => {
  it('saves only the newest record after a quiet spell, one save at a time', async () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    let release: () => void = () => {};
    const save = vi.fn(
      (v: number) =>
        new Promise<void>((r) => {
          saved.push(v);
          release = r;
        }),
    );
    const s = createSaver(save, 500, () => {});
    s.schedule(1);
    s.schedule(2);
    await vi.advanceTimersByTimeAsync(500);
    expect(saved).toEqual([2]);
    // Edits while a save runs wait for it; only the last of them is saved next.
    s.schedule(3);
    s.schedule(4);
    await vi.advanceTimersByTimeAsync(500);
    expect(saved).toEqual([2]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual([2, 4]);
    release();
    await s.flush();
  });

  it('reports a refused save and saves again on the next edit', async () => {
    const results: unknown[] = [];
    let refuse = true;
    const s = createSaver(
      () => (refuse ? Promise.reject(new Error('分层工程数据无效或超出大小限制')) : Promise.resolve()),
      10_000,
      (e) => results.push(e === null ? 'ok' : (e as Error).message),
    );
    s.schedule('a');
    await s.flush();
    refuse = false;
    s.schedule('b');
    await s.flush();
    expect(results).toEqual(['分层工程数据无效或超出大小限制', 'ok']);
  });
});
