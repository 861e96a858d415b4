import { describe, expect, it, vi } from 'vitest';
import { flushPendingSaves, registerFlusher, trackSave } from './pendingSaves';
import { restartAfterSaves } from './restart';

describe('restart after saves', () => {
  it.each([
    { name: 'all saved, confirmed', save: 'ok', confirmed: true, outcome: 'restarting', restarts: 1, asked: 1 },
    { name: 'all saved, declined', save: 'ok', confirmed: false, outcome: 'declined', restarts: 0, asked: 1 },
    {
      name: 'a failed save cancels before asking',
      save: 'fail',
      confirmed: true,
      outcome: 'save-failed',
      restarts: 0,
      asked: 0,
    },
  ])('$name', async (c) => {
    const order: string[] = [];
    const unregister = registerFlusher(async () => {
      order.push('flush');
      if (c.save === 'fail') throw new Error('磁盘已满');
    });
    const confirm = vi.fn(async () => {
      order.push('confirm');
      return c.confirmed;
    });
    const restart = vi.fn(async () => order.push('restart'));
    const got = await restartAfterSaves({ flush: flushPendingSaves, confirm, restart });
    unregister();
    expect(got.kind).toBe(c.outcome);
    expect(restart).toHaveBeenCalledTimes(c.restarts);
    expect(confirm).toHaveBeenCalledTimes(c.asked);
    expect(order[0]).toBe('flush');
    if (got.kind === 'save-failed') expect(got.text).toContain('磁盘已满');
  });

  it('waits for a save under way and reports its failure', async () => {
    let fail!: (e: Error) => void;
    const save = trackSave(new Promise((_, reject) => (fail = reject)));
    save.catch(() => {});
    const restart = vi.fn(async () => null);
    const run = restartAfterSaves({ flush: flushPendingSaves, confirm: async () => true, restart });
    await Promise.resolve();
    expect(restart).not.toHaveBeenCalled();
    fail(new Error('写入失败'));
    expect(await run).toEqual({ kind: 'save-failed', text: '有更改未能保存，已取消重新启动：写入失败' });
    expect(restart).not.toHaveBeenCalled();
  });

  it('a settled save no longer holds the restart', async () => {
    await trackSave(Promise.resolve(1));
    await expect(flushPendingSaves()).resolves.toBeUndefined();
  });
});
