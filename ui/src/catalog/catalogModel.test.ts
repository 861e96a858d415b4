import { describe, expect, it } from 'vitest';
import type { CatalogColorBatch } from '../ipc/types';
import { allIds, emptyFilter, moveIndex, pagesFor, runColorPass, withQuery } from './catalogModel';

describe('catalog view', () => {
  it.each([
    [0, 10, [], [0]],
    [230, 250, [], [0, 1]],
    [230, 250, [0], [1]],
    [480, 719, [2], []],
  ])('rows %i–%i with pages %j held need pages %j', (first, last, have, want) => {
    expect(pagesFor(first, last, new Set(have))).toEqual(want);
  });

  it('sends a trimmed search, none when blank', () => {
    expect(withQuery(emptyFilter(), '  海 ').query).toBe('海');
    expect(withQuery({ ...emptyFilter(), query: 'x' }, '   ').query).toBeNull();
  });

  it('selects all ids in ranges of 2000 and stops on a short range', async () => {
    const asked: number[] = [];
    const ids = await allIds(4500, async (offset, limit) => {
      asked.push(offset);
      return Array.from({ length: Math.min(limit, 4100 - offset) }, (_, i) => `a${offset + i}`);
    });
    expect(asked).toEqual([0, 2000, 4000]);
    expect(ids).toHaveLength(4100);
    expect(ids[2000]).toBe('a2000');
  });

  it.each([
    ['ArrowRight', 5, 6],
    ['ArrowLeft', 0, 0],
    ['ArrowDown', 5, 9],
    ['ArrowDown', 8, 9],
    ['ArrowUp', 2, 0],
    ['Enter', 3, 3],
  ])('%s from %i goes to %i in 4 columns of 10', (key, from, to) => {
    expect(moveIndex(from, key, 4, 10)).toBe(to);
  });
});

describe('colour pass', () => {
  const batch = (after: string | null, more: boolean, failed = 0, updated = 0): CatalogColorBatch => ({
    after,
    more,
    failed,
    updated,
  });

  it('hands each cursor back and sums what failed', async () => {
    const replies = [batch('a59', true, 1, 59), batch('a119', true, 2, 58), batch('a130', false, 0, 11)];
    const cursors: (string | null)[] = [];
    const seen: number[] = [];
    const pass = await runColorPass(
      async (after) => {
        cursors.push(after);
        return replies.shift()!;
      },
      (p) => seen.push(p.calls),
    );
    expect(cursors).toEqual([null, 'a59', 'a119']);
    expect(pass).toEqual({ calls: 3, updated: 128, failed: 3, stopped: false });
    expect(seen).toEqual([1, 2, 3]);
  });

  it('stops between calls when asked', async () => {
    let calls = 0;
    const pass = await runColorPass(
      async () => {
        calls++;
        return batch(`a${calls}`, true, 0, 60);
      },
      () => {},
      () => calls >= 2,
    );
    expect(pass).toMatchObject({ calls: 2, stopped: true, updated: 120 });
  });

  it('ends on an empty batch', async () => {
    const pass = await runColorPass(
      async () => batch(null, false),
      () => {},
    );
    expect(pass.calls).toBe(1);
  });
});
