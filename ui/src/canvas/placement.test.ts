import { describe, expect, it } from 'vitest';
import { UndoStack, movedBetween } from './history';
import { boundsOf, insideOf, noteSpot, placeNear, recordRects, type Rect } from './placement';
import { canvasKey } from './useCanvasKeys';
import { card, frame, snapshotOf } from './testSnapshot';

const VIEW: Rect = { x: 1000, y: 500, width: 800, height: 600 };
const NOTE = { width: 240, height: 140 };
const clash = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const at = (p: { x: number; y: number }): Rect => ({ ...p, ...NOTE });

describe('new card placement', () => {
  it('takes the middle of an empty view', () => {
    expect(placeNear(NOTE, VIEW, [])).toEqual({ x: 1280, y: 730, inView: true });
  });

  it('finds a free place inside the view around cards that cover the middle and its card-sized neighbours', () => {
    // Small cards on a grid one card step apart: a search in card-sized steps finds no room in view.
    const blockers: Rect[] = [];
    for (let dy = -3; dy <= 3; dy++)
      for (let dx = -3; dx <= 3; dx++)
        if (Math.abs(dx) <= 1 || Math.abs(dy) <= 1)
          blockers.push({ x: 1390 + dx * 264, y: 790 + dy * 164, width: 20, height: 20 });
    const first = placeNear(NOTE, { ...VIEW, width: 1600, height: 1200, x: 600, y: 200 }, blockers);
    expect(first.inView).toBe(true);
    expect(blockers.filter((b) => clash(at(first), b))).toEqual([]);
  });

  it('never covers a card, and places one card after another without stacking them', () => {
    // Room above the card in the middle for three notes side by side, and nowhere else in view.
    const cards: Rect[] = [{ x: 1200, y: 700, width: 400, height: 300 }];
    for (let i = 0; i < 3; i++) {
      const p = placeNear(NOTE, VIEW, cards);
      expect(p.inView).toBe(true);
      expect(insideOf(VIEW, at(p))).toBe(true);
      expect(cards.filter((c) => clash(at(p), c))).toEqual([]);
      cards.push(at(p));
    }
    expect(placeNear(NOTE, VIEW, cards).inView).toBe(false);
  });

  it('goes beyond a full view to the nearest free place and says so', () => {
    const full = [{ x: VIEW.x - 50, y: VIEW.y - 50, width: VIEW.width + 100, height: VIEW.height + 100 }];
    const p = placeNear(NOTE, VIEW, full);
    expect(p.inView).toBe(false);
    expect(clash(at(p), full[0])).toBe(false);
    // Next to the full area, not somewhere far off.
    expect(Math.hypot(p.x - 1280, p.y - 730)).toBeLessThan(1000);
  });

  it('bounds the visible cards and the groups, or only the chosen ones', () => {
    const s = snapshotOf(
      [
        card('a', { x: -100, y: 20, width: 50, height: 50 }),
        card('b', { x: 300, y: 400, width: 100, height: 60 }),
        card('hidden', { x: 9000, y: 9000, hiddenAt: 1 }),
      ],
      [],
      { groups: [frame('g', { x: 0, y: -300, width: 10, height: 10 })] },
    );
    const cases: [Set<string> | undefined, Rect | null][] = [
      [undefined, { x: -100, y: -300, width: 500, height: 760 }],
      [new Set(['b']), { x: 300, y: 400, width: 100, height: 60 }],
      [new Set(['hidden']), null],
    ];
    for (const [ids, want] of cases) expect(boundsOf(recordRects(s, ids))).toEqual(want);
  });
});

describe('the out-of-view note', () => {
  const SURFACE = { width: 660, height: 700 };
  const SIZE = { width: 200, height: 32 };
  // A workflow card's header across the top middle; the zoom controls at the bottom left.
  const header: Rect = { x: 150, y: 20, width: 280, height: 40 };
  const controls: Rect = { x: 15, y: 560, width: 32, height: 120 };

  it.each<[string, Rect[], { x: number; y: number }]>([
    ['an empty surface: the top middle', [controls], { x: 230, y: 12 }],
    ['a card under the top middle: the top right', [controls, header], { x: 448, y: 12 }],
    [
      'cards along the whole top: the bottom middle',
      [controls, { x: 0, y: 0, width: 660, height: 300 }],
      { x: 230, y: 656 },
    ],
    [
      'cards everywhere: where it hides the least',
      [
        { x: 0, y: 0, width: 660, height: 300 },
        { x: 0, y: 400, width: 400, height: 300 },
        { x: 500, y: 690, width: 160, height: 10 },
      ],
      { x: 448, y: 656 },
    ],
  ])('%s', (_, taken, spot) => {
    expect(noteSpot(SURFACE, SIZE, taken)).toEqual(spot);
  });
});

describe('canvas keys', () => {
  const key = (
    k: string,
    code: string,
    mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {},
  ) => canvasKey({ key: k, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });
  it('maps each key to its action and leaves the others alone', () => {
    const cases: [ReturnType<typeof key>, ReturnType<typeof canvasKey>][] = [
      [key('Delete', 'Delete'), 'removeSelected'],
      [key('Backspace', 'Backspace'), 'removeSelected'],
      [key('Escape', 'Escape'), 'closeMenu'],
      [key('a', 'KeyA', { ctrlKey: true }), 'selectAll'],
      [key('z', 'KeyZ', { ctrlKey: true }), 'undo'],
      [key('Z', 'KeyZ', { ctrlKey: true, shiftKey: true }), 'redo'],
      [key('y', 'KeyY', { ctrlKey: true }), 'redo'],
      [key('z', 'KeyZ', { metaKey: true }), 'undo'],
      [key('!', 'Digit1', { shiftKey: true }), 'fitAll'],
      [key('@', 'Digit2', { shiftKey: true }), 'fitSelection'],
      // A French keyboard types other characters on the same keys.
      [key('&', 'Digit1', { shiftKey: true }), 'fitAll'],
      [key('1', 'Digit1'), null],
      [key('a', 'KeyA'), null],
      [key('Delete', 'Delete', { shiftKey: true }), null],
      [key('z', 'KeyZ', { ctrlKey: true, altKey: true }), null],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });
});

describe('undo steps', () => {
  it('takes back and does again in order, and a new change drops what was taken back', () => {
    const s = new UndoStack<number>();
    s.push(1);
    s.push(2);
    expect([s.undo(), s.undo(), s.undo()]).toEqual([2, 1, undefined]);
    expect(s.redo()).toBe(1);
    s.push(3);
    expect(s.redo()).toBeUndefined();
    expect([s.undo(), s.undo()]).toEqual([3, 1]);
  });

  it('keeps as one step exactly the cards and groups whose place or size changed', () => {
    const before = snapshotOf([card('a'), card('b'), card('c')], [], { groups: [frame('g'), frame('h')] });
    const after = {
      ...before,
      nodes: [before.nodes[0], { ...before.nodes[1], x: 99 }, { ...before.nodes[2], zIndex: 40, width: 300 }],
      groups: [{ ...before.groups[0], y: -5 }, before.groups[1]],
    };
    const moved = movedBetween(before, after)!;
    expect(moved.before.nodes.map((n) => [n.id, n.x, n.width])).toEqual([
      ['b', before.nodes[1].x, before.nodes[1].width],
      ['c', before.nodes[2].x, before.nodes[2].width],
    ]);
    expect(moved.after.groups.map((g) => [g.id, g.y])).toEqual([['g', -5]]);
    expect(
      movedBetween(before, { ...before, nodes: [{ ...before.nodes[0], zIndex: 7 }, ...before.nodes.slice(1)] }),
    ).toBeNull();
  });
});
