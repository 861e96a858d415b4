import { describe, expect, it } from 'vitest';
import type { Asset, AssetTag } from '../ipc/types';
import { describeSmartQuery, extQuery, parseSearchBox, splitTagInput, tagQuery } from './query';
import { lastPage, mergePage } from './scope';
import { clickSelect, emptySelection, pruneSelection } from './selection';
import { gridLayout, visibleRows } from './grid';
import { withManualTags } from './tags';
import { testAsset } from './testAsset';

const asset = (id: string, session: string | null = null) => testAsset(id, { generation_session_id: session });

describe('search box', () => {
  it('sends smart forms as smart queries and everything else as a search', () => {
    const table: [string, ReturnType<typeof parseSearchBox>][] = [
      ['', { kind: 'all' }],
      ['  \u3000 ', { kind: 'all' }],
      ['tag:风景', { kind: 'smart', query: 'tag:风景' }],
      ['  tag:风景 ', { kind: 'smart', query: 'tag:风景' }],
      ['tag:', { kind: 'smart', query: 'tag:' }],
      ['source:generated', { kind: 'smart', query: 'source:generated' }],
      ['source:!generated', { kind: 'smart', query: 'source:!generated' }],
      ['ext:png', { kind: 'smart', query: 'ext:png' }],
      // Prefixes are case-sensitive and must lead: these are searches.
      ['Tag:风景', { kind: 'search', text: 'Tag:风景' }],
      ['猫 tag:风景', { kind: 'search', text: '猫 tag:风景' }],
      ['猫 -狗', { kind: 'search', text: '猫 -狗' }],
      ['50%_off', { kind: 'search', text: '50%_off' }],
    ];
    for (const [input, want] of table) expect(parseSearchBox(input), input).toEqual(want);
  });

  it('builds and describes the smart forms the sidebar uses', () => {
    expect(tagQuery('a b')).toBe('tag:a b');
    expect(extQuery('.PNG')).toBe('ext:PNG');
    expect(describeSmartQuery('tag:猫')).toBe('标签：猫');
    expect(describeSmartQuery('source:generated')).toBe('生成素材');
    expect(describeSmartQuery('source:!generated')).toBe('非生成素材');
    expect(describeSmartQuery('ext:png')).toBe('格式：png');
    expect(describeSmartQuery('whatever')).toBe('全部素材');
  });

  it('splits typed tags at either kind of comma and drops leading "#"', () => {
    expect(splitTagInput(' #猫, 狗，,  ##海 边 \n天空')).toEqual(['猫', '狗', '海 边', '天空']);
    expect(splitTagInput(' , ，')).toEqual([]);
  });
});

describe('paging', () => {
  it('keeps one card per generation session and each asset once across pages', () => {
    const first = mergePage([], [asset('a', 's1'), asset('b'), asset('c', 's2')]);
    const next = mergePage(first, [asset('d', 's1'), asset('b'), asset('e'), asset('f', 's3'), asset('g', 's3')]);
    expect(next.map((a) => a.id)).toEqual(['a', 'b', 'c', 'e', 'f']);
  });
});

describe('end of the list', () => {
  it('ends on an empty page, or a short one that the session collapse cannot have shortened', () => {
    const plain = [asset('a'), asset('b')];
    const table: [Asset[], number, boolean][] = [
      [[], 500, true],
      [plain, 500, true],
      [plain, 2, false],
      // A short page with a session card may have lost other images of that session.
      [[asset('a'), asset('b', 's1')], 500, false],
    ];
    for (const [page, limit, last] of table) expect(lastPage(page, limit)).toBe(last);
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id }));
  const ids = (s: { ids: ReadonlySet<string> }) => [...s.ids].sort();

  it('picks, toggles and takes ranges in either direction from the anchor', () => {
    let s = clickSelect(emptySelection, order, 'b', { toggle: false, range: false });
    expect(ids(s)).toEqual(['b']);
    s = clickSelect(s, order, 'd', { toggle: false, range: true });
    expect(ids(s)).toEqual(['b', 'c', 'd']);
    s = clickSelect(s, order, 'a', { toggle: false, range: true });
    expect(ids(s)).toEqual(['a', 'b']);
    s = clickSelect(s, order, 'e', { toggle: true, range: false });
    expect(ids(s)).toEqual(['a', 'b', 'e']);
    s = clickSelect(s, order, 'a', { toggle: true, range: false });
    expect(ids(s)).toEqual(['b', 'e']);
    s = clickSelect(s, order, 'c', { toggle: false, range: false });
    expect(ids(s)).toEqual(['c']);
  });

  it('forgets deleted assets', () => {
    const s = clickSelect(clickSelect(emptySelection, order, 'b', { toggle: false, range: false }), order, 'c', {
      toggle: true,
      range: false,
    });
    const pruned = pruneSelection(s, [{ id: 'b' }]);
    expect(ids(pruned)).toEqual(['b']);
    expect(pruned.anchor).toBeNull();
  });
});

describe('adding manual tags', () => {
  it('sends the held manual tags with the new ones, never the other sources', () => {
    const tag = (name: string, source: string): AssetTag => ({ name, source, origin: 'user' });
    const held = [tag('猫', 'manual'), tag('风景', 'auto'), tag('夜', 'manual'), tag('#ai生成', 'system')];
    const table: [string[], string[]][] = [
      [['狗'], ['猫', '夜', '狗']],
      // Already held: not sent twice.
      [
        ['夜', '狗'],
        ['猫', '夜', '狗'],
      ],
      // An auto tag of the same name becomes a manual one too.
      [['风景'], ['猫', '夜', '风景']],
      [[], ['猫', '夜']],
    ];
    for (const [added, sent] of table) expect(withManualTags(held, added)).toEqual(sent);
    expect(withManualTags([], ['a'])).toEqual(['a']);
  });
});

describe('grid window', () => {
  it('renders a bounded number of rows wherever the view is, up to the last asset', () => {
    const layout = gridLayout(1000, 100_000);
    expect(layout.columns).toBeGreaterThan(1);
    expect(layout.rows).toBe(Math.ceil(100_000 / layout.columns));
    const [top0, top1] = visibleRows(layout, 0, 800);
    expect(top0).toBe(0);
    expect(top1 - top0).toBeLessThan(12);
    const [end0, end1] = visibleRows(layout, layout.height - 800, 800);
    expect(end1).toBe(layout.rows - 1);
    expect(end1 - end0).toBeLessThan(12);
    expect(visibleRows(gridLayout(1000, 0), 0, 800)).toEqual([0, -1]);
  });
});
