import { describe, expect, it } from 'vitest';
import type { FolderRecord } from '../ipc/types';
import { treeRows } from './tree';

const c = (id: string, name: string, parent_id: string | null): FolderRecord => ({
  id,
  name,
  parent_id,
  kind: 'collection',
  smart_query: null,
});

describe('collection tree', () => {
  it.each([
    [
      'children under their parent, by name',
      [c('b', 'B', null), c('a', 'A', null), c('a2', 'z', 'a'), c('a1', 'y', 'a'), c('x', 'x', 'a1')],
      ['a:0', 'a1:1', 'x:2', 'a2:1', 'b:0'],
    ],
    ['a missing parent at the top', [c('a', 'a', 'gone')], ['a:0']],
    ['a stored loop, each shown once', [c('a', 'a', 'b'), c('b', 'b', 'a')], ['a:0', 'b:1']],
  ])('%s', (_, input, want) => {
    expect(treeRows(input).map((r) => `${r.collection.id}:${r.depth}`)).toEqual(want);
  });
});
