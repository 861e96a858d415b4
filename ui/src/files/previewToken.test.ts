import { describe, expect, it } from 'vitest';
import { arrive, current, restorableCount, tokenFor, type Held } from './previewToken';

type Key = { root: string; recursive: boolean };
const plan = (token: string) => ({ token, items: [] });
const held = (root: string, recursive: boolean, token: string): Held<Key, { token: string }> => ({
  key: { root, recursive },
  plan: plan(token),
});

describe('preview tokens', () => {
  it.each([
    { name: 'same folder and choice keeps it', now: { root: '/a', recursive: true }, token: 't1' },
    { name: 'other folder drops it', now: { root: '/b', recursive: true }, token: null },
    { name: 'other recursive choice drops it', now: { root: '/a', recursive: false }, token: null },
  ])('$name', ({ now, token }) => {
    expect(tokenFor(now, held('/a', true, 't1'))).toBe(token);
    expect(current(now, held('/a', true, 't1')) !== null).toBe(token !== null);
  });

  it('drops an answer that arrives for a folder no longer chosen, keeps one for the current', () => {
    const now = { root: '/b', recursive: false };
    const before = held('/b', false, 'kept');
    expect(arrive(now, before, held('/a', false, 'late'))).toBe(before);
    expect(arrive(now, before, held('/b', false, 'fresh'))?.plan.token).toBe('fresh');
    expect(arrive(now, null, held('/a', false, 'late'))).toBeNull();
  });

  it('counts import and relink as restorable, nothing else', () => {
    const items = ['import', 'relink', 'existing', 'blocked', 'import'].map((action) => ({ action }));
    expect(restorableCount(items)).toBe(3);
  });
});
