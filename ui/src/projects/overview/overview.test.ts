import { describe, expect, it } from 'vitest';
import { testAsset } from '../../common/testAsset';
import type { LibraryView, LibraryViewFilter } from '../../ipc/types';
import { EMPTY_FILTER, groupByProject, ignoredFields, layoutRows, sourceOf } from './overview';

const view = (ids: string[], memberships: [string, string][]): LibraryView => ({
  assets: ids.map((id) => testAsset(id)),
  memberships: memberships.map(([assetId, projectId]) => ({ assetId, projectId })),
  total: 99,
});
const projects = [
  { id: 'P1', name: '海报' },
  { id: 'P2', name: '封面' },
];
const titlesAndIds = (s: { title: string; assets: { id: string }[] }[]) =>
  s.map((x) => [x.title, x.assets.map((a) => a.id)]);

describe('the project overview', () => {
  it.each([
    [
      'no memberships',
      [],
      [
        ['海报', []],
        ['封面', []],
        ['未加入项目', ['a', 'b', 'c']],
      ],
    ],
    [
      'a picture in two projects shows in both, in the view’s order',
      [
        ['c', 'P1'],
        ['a', 'P1'],
        ['a', 'P2'],
      ],
      [
        ['海报', ['a', 'c']],
        ['封面', ['a']],
        ['未加入项目', ['b']],
      ],
    ],
    [
      'a membership of a project not listed, or of a picture not in the view, is no section',
      [
        ['b', 'P9'],
        ['z', 'P1'],
        ['b', 'P2'],
        ['b', 'P2'],
      ],
      [
        ['海报', []],
        ['封面', ['b']],
        ['未加入项目', ['a', 'c']],
      ],
    ],
  ] as [string, [string, string][], unknown][])('groups by membership: %s', async (_, ms, want) => {
    const got = await groupByProject(view(['a', 'b', 'c'], ms), projects, () => false, 2);
    expect(titlesAndIds(got!)).toEqual(want);
  });

  it('stops between slices once a newer view came', async () => {
    let calls = 0;
    const got = await groupByProject(view(['a', 'b', 'c', 'd'], []), projects, () => ++calls > 1, 1);
    expect(got).toBeNull();
  });

  const f = (over: Partial<LibraryViewFilter>): LibraryViewFilter => ({ ...EMPTY_FILTER, ...over });
  it.each([
    [{}, '全部素材', []],
    [{ search: '', folderId: 'F' }, '按文件夹', []],
    [{ search: ' ', smart: 'tag:x', color: 'red' }, '按搜索', ['smart', 'color']],
    [{ search: '雪', smart: 'source:generated' }, '按搜索', []],
    [{ smart: 'tag:x', collectionId: 'C' }, '按智能查询', ['collectionId']],
    [{ collectionId: 'C', folderId: 'F' }, '按收藏集', ['folderId']],
    [{ color: 'red', folderId: 'F' }, '按颜色（限文件夹）', []],
  ] as [Partial<LibraryViewFilter>, string, string[]][])('%j applies %s', (over, text, ignored) => {
    expect(sourceOf(f(over)).text).toBe(text);
    expect(ignoredFields(f(over))).toEqual(ignored);
  });

  it('lays sections out as a heading and rows of cards', () => {
    const s = [
      { key: 'P1', title: '海报', assets: ['a', 'b', 'c'].map((id) => testAsset(id)) },
      { key: '', title: '未加入项目', assets: [] },
    ];
    expect(layoutRows(s, 2).map((r) => (r.kind === 'head' ? r.section.title : r.assets.map((a) => a.id)))).toEqual([
      '海报',
      ['a', 'b'],
      ['c'],
      '未加入项目',
    ]);
  });
});
