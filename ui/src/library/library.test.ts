import { describe, expect, it } from 'vitest';
import type { Asset, AssetTag } from '../ipc/types';
import { bareExtension, describeSmartQuery, extQuery, parseSearchBox, splitTagInput, tagQuery } from './query';
import { lastPage, mergePage, newestFirst } from './scope';
import { PLACE_GAP, placeBeside, placeBlock } from './canvasPlace';
import { clickSelect, emptySelection, pruneSelection } from './selection';
import { cardsInRect, gridLayout, moveFocus, rectBetween, scrollToShow, visibleRows, type MoveKey } from './grid';
import { fittingActions } from './SelectionBar';
import { withManualTags } from './tags';
import { testAsset } from '../common/testAsset';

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
      // Forgiving: the prefix in any case, extensions as the back end stores them.
      ['ext:PNG', { kind: 'smart', query: 'ext:png' }],
      ['ext:.jpg', { kind: 'smart', query: 'ext:jpg' }],
      [' EXT: ..JPEG ', { kind: 'smart', query: 'ext:jpeg' }],
      ['Tag:风景', { kind: 'smart', query: 'tag:风景' }],
      ['tag: #Sky', { kind: 'smart', query: 'tag:Sky' }],
      ['SOURCE:Generated', { kind: 'smart', query: 'source:generated' }],
      ['ext:', { kind: 'smart', query: 'ext:' }],
      // A prefix must lead: these are searches.
      ['.png', { kind: 'search', text: '.png' }],
      ['猫 tag:风景', { kind: 'search', text: '猫 tag:风景' }],
      ['猫 -狗', { kind: 'search', text: '猫 -狗' }],
      ['50%_off', { kind: 'search', text: '50%_off' }],
    ];
    for (const [input, want] of table) expect(parseSearchBox(input), input).toEqual(want);
  });

  it('builds and describes the smart forms the sidebar uses', () => {
    expect(tagQuery('a b')).toBe('tag:a b');
    expect(extQuery('.PNG')).toBe('ext:png');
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

describe('a bare format word', () => {
  it('is a one-word media extension in any case, with or without its dot; nothing else is', () => {
    const table: [string, string | null][] = [
      ['png', 'png'],
      [' PNG ', 'png'],
      ['.jpg', 'jpg'],
      ['Jpeg', 'jpeg'],
      ['mp4', 'mp4'],
      ['webm', 'webm'],
      ['png poster', null],
      ['pngs', null],
      ['p', null],
      ['ext:png', null],
      ['txt', null],
      ['', null],
      ['-png', null],
    ];
    for (const [text, ext] of table) expect([text, bareExtension(text)]).toEqual([text, ext]);
  });

  it('joins the text matches and the format matches newest first, each asset and session once', () => {
    const at = (id: string, created: number, session: string | null = null) =>
      testAsset(id, { created_at: created, generation_session_id: session });
    const byText = [at('t9', 9), at('both', 7), at('s-a', 5, 's'), at('t1', 1)];
    const byFormat = [at('f8', 8), at('both', 7), at('s-b', 4, 's'), at('f2', 2)];
    expect(newestFirst(byText, byFormat).map((a) => a.id)).toEqual(['t9', 'f8', 'both', 's-a', 'f2', 't1']);
    expect(newestFirst([], byFormat).map((a) => a.id)).toEqual(['f8', 'both', 's-b', 'f2']);
  });
});

describe('a picture sent to a canvas', () => {
  it('lands right of the shown cards, level with the highest; hidden cards take no room', () => {
    const card = (x: number, y: number, width: number, hiddenAt: number | null = null) => ({
      x,
      y,
      width,
      height: 100,
      hiddenAt,
    });
    const table: [string, ReturnType<typeof card>[], { x: number; y: number }][] = [
      ['an empty canvas', [], { x: 0, y: 0 }],
      ['one card', [card(10, 20, 190)], { x: 200 + PLACE_GAP, y: 20 }],
      [
        'the rightmost edge and the highest top',
        [card(0, 300, 500), card(-50, -40, 100)],
        { x: 500 + PLACE_GAP, y: -40 },
      ],
      [
        'a hidden card far right is passed over',
        [card(0, 0, 190), card(5000, -900, 190, 1700000000)],
        { x: 190 + PLACE_GAP, y: 0 },
      ],
      ['only hidden cards', [card(5000, 5000, 190, 1)], { x: 0, y: 0 }],
    ];
    for (const [what, nodes, at] of table) expect([what, placeBeside(nodes)]).toEqual([what, at]);
  });

  it('lays several pictures out as a block beside the cards, none covering another', () => {
    const there = [
      { x: 0, y: 0, width: 300, height: 200, hiddenAt: null },
      { x: 100, y: 400, width: 300, height: 900, hiddenAt: null },
    ];
    const overlaps = (a: Rect, b: Rect) =>
      a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    type Rect = { x: number; y: number; width: number; height: number };
    for (const count of [1, 2, 3, 4, 5, 10, 17]) {
      const sizes = Array.from({ length: count }, (_, i) => ({ width: 240, height: 120 + ((i * 97) % 300) }));
      const spots = placeBlock(there, sizes);
      expect(spots).toHaveLength(count);
      // The first lands where a single picture would.
      expect(spots[0]).toEqual(placeBeside(there));
      const rects = spots.map((s, i) => ({ ...s, ...sizes[i] }));
      for (const [i, r] of rects.entries()) {
        for (const t of there) expect(overlaps(r, t), `${count}: card ${i} covers a card there`).toBe(false);
        for (const o of rects.slice(i + 1)) expect(overlaps(r, o), `${count}: card ${i} covers a new one`).toBe(false);
      }
      // Roughly square: no more columns than the square root of the count.
      const columns = new Set(spots.map((s) => s.x)).size;
      expect(columns).toBe(Math.ceil(Math.sqrt(count)));
    }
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

describe('keyboard focus in the grid', () => {
  it('moves along the reading order and the columns, and stops at the edges', () => {
    // 10 cards in 4 columns:  0 1 2 3 / 4 5 6 7 / 8 9
    const table: [number, MoveKey, number | null][] = [
      [0, 'ArrowRight', 1],
      [3, 'ArrowRight', 4], // across the end of a row
      [4, 'ArrowLeft', 3],
      [0, 'ArrowLeft', 0],
      [9, 'ArrowRight', 9],
      [1, 'ArrowDown', 5],
      [5, 'ArrowDown', 9],
      [6, 'ArrowDown', 9], // the row below is shorter: its last card
      [8, 'ArrowDown', 8], // already on the last row
      [5, 'ArrowUp', 1],
      [2, 'ArrowUp', 2],
      [6, 'Home', 0],
      [2, 'End', 9],
      [-1, 'ArrowDown', 0], // nothing focused yet: the first card
      [-1, 'ArrowLeft', 0],
      [-1, 'End', 9],
      [42, 'ArrowLeft', 8], // a focus past the end (cards went away) counts from the last card
    ];
    for (const [from, key, to] of table) expect(moveFocus(from, key, 4, 10), `${from} ${key}`).toBe(to);
  });

  it('works with one column and with no cards', () => {
    const table: [number, MoveKey, number, number, number | null][] = [
      [0, 'ArrowDown', 1, 3, 1],
      [2, 'ArrowDown', 1, 3, 2],
      [1, 'ArrowRight', 1, 3, 2],
      [0, 'ArrowDown', 6, 3, 0],
      [0, 'ArrowRight', 4, 0, null],
      [-1, 'Home', 4, 0, null],
    ];
    for (const [from, key, columns, count, to] of table) {
      expect(moveFocus(from, key, columns, count), `${from} ${key} ${columns}x${count}`).toBe(to);
    }
  });

  it('scrolls only as far as needed to show the focused card whole', () => {
    const layout = gridLayout(1000, 1000); // 5 columns, rows 218 px apart
    expect(layout.columns).toBe(5);
    const view = 600;
    expect(scrollToShow(layout, 0, 0, view)).toBe(0);
    expect(scrollToShow(layout, 7, 0, view)).toBe(0); // second row is in view
    const below = scrollToShow(layout, 15, 0, view); // fourth row: its bottom edge at the view's
    expect(below + view).toBe(12 + 3 * layout.rowHeight + layout.cell + 38 + 12);
    expect(scrollToShow(layout, 0, 5000, view)).toBe(0);
    expect(scrollToShow(layout, 50, 5000, view)).toBe(10 * layout.rowHeight);
  });
});

describe('selection rectangle', () => {
  // 972 px wide: 5 columns of 180 px cards every 192 px, rows every 230 px (180 + 38 + 12).
  const layout = gridLayout(972, 23);
  const hit = (a: [number, number], b: [number, number], count = 23) =>
    cardsInRect(layout, rectBetween({ x: a[0], y: a[1] }, { x: b[0], y: b[1] }), count);

  it('takes every card it touches, thumbnail or name, drawn in any direction', () => {
    expect([layout.columns, layout.cell, layout.rowHeight]).toEqual([5, 180, 230]);
    const table: [string, [number, number], [number, number], number[]][] = [
      ['inside one card', [20, 20], [40, 40], [0]],
      ['across two cards of a row', [150, 50], [250, 60], [0, 1]],
      ['drawn upwards and leftwards', [250, 60], [150, 50], [0, 1]],
      ['the name under a card counts', [20, 200], [30, 225], [0]],
      ['the gap between two cards', [193, 20], [203, 60], []],
      ['the gap between two rows', [20, 231], [60, 241], []],
      ['two rows, two columns', [100, 100], [300, 300], [0, 1, 5, 6]],
      ['the last, shorter row only as far as it goes', [0, 4 * 230 + 20], [1000, 4 * 230 + 40], [20, 21, 22]],
      ['past the end of the grid', [0, 5000], [1000, 6000], []],
      ['a rectangle of no size', [50, 50], [50, 80], []],
    ];
    for (const [what, a, b, want] of table) expect(hit(a, b), what).toEqual(want);
  });

  it('looks only at the rows it spans, so a long grid costs the same', () => {
    const big = gridLayout(972, 100_000);
    const y = 10_000 * big.rowHeight;
    expect(cardsInRect(big, rectBetween({ x: 0, y: y + 20 }, { x: 1000, y: y + 30 }), 100_000)).toEqual([
      50_000, 50_001, 50_002, 50_003, 50_004,
    ]);
  });
});

describe('selection bar', () => {
  it('keeps the actions that fit on one line and leaves room for "更多" once any must go', () => {
    // Actions 60, 80, 120 and 70 px wide, 8 px apart; 200 px always shown; "更多" is 50 px.
    const widths = [60, 80, 120, 70];
    const table: [number, number][] = [
      [200 + 68 + 88 + 128 + 78, 4], // exactly all
      [200 + 68 + 88 + 128 + 77, 3], // one pixel short: "更多" (58) takes the last one's room (78)
      [200 + 58 + 68 + 88 + 127, 2],
      [200 + 58 + 68 + 88, 2],
      [200 + 58 + 68 + 87, 1],
      [200 + 58 + 67, 0],
      [100, 0],
    ];
    for (const [room, shown] of table) expect(fittingActions(widths, room, 200, 50, 8), String(room)).toBe(shown);
    expect(fittingActions([], 10, 200, 50, 8)).toBe(0);
  });
});
