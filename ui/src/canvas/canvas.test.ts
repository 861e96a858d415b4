import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CanvasNode, CanvasViewInput } from '../ipc/types';
import { ASSET_CARD_WIDTH, assetCardHeight, boundsAround, freeSpot, moveGroup, referenceCard } from '../cards/layout';
import { endpointsAllowed, linkKindsOffered } from './linkRules';
import type { NodeChange } from '@xyflow/react';
import { assetIdsOf, isMeasurementOnly, mapSnapshot, withCard } from './model';
import { card, frame, link, snapshotOf } from './testSnapshot';
import { ViewSaver } from './viewSaver';
import { membersWith } from './history';

describe('snapshot mapping', () => {
  it('keeps the stacking order, leaves hidden cards and their links out, and puts groups under cards', () => {
    const s = snapshotOf(
      [
        card('low', { zIndex: 1 }),
        card('gone', { zIndex: 2, hiddenAt: 5 }),
        card('high', { zIndex: 3, kind: 'prompt' }),
      ],
      [link('e1', 'low', 'high'), link('e2', 'gone', 'high')],
      {
        groups: [frame('g', { zIndex: 9 })],
        groupItems: [{ projectId: 'p', groupId: 'g', nodeId: 'low', ordinal: 0 }],
      },
    );
    const el = mapSnapshot(s);
    expect(el.nodes.map((n) => [n.id, n.type])).toEqual([
      ['g', 'frame'],
      ['low', 'note'],
      ['high', 'prompt'],
    ]);
    expect(el.nodes[0].zIndex).toBeLessThan(el.nodes[1].zIndex!);
    expect(el.nodes[0].data).toMatchObject({ memberIds: ['low'] });
    expect(el.edges.map((e) => e.id)).toEqual(['e1']);
  });

  it('gives every element its ports up front, so that cards out of view are never drawn to find them', () => {
    const el = mapSnapshot(
      snapshotOf([card('p', { kind: 'prompt', width: 260, height: 148 }), card('n')], [], {
        groups: [frame('g')],
      }),
    );
    expect(el.nodes.map((n) => n.handles?.map((h) => [h.type, h.x, h.y]))).toEqual([
      [],
      [
        ['target', -6, 68],
        ['source', 254, 68],
      ],
      [['target', -6, 34]],
    ]);
  });

  it('locks dragging of locked cards', () => {
    const el = mapSnapshot(snapshotOf([card('a', { positionLocked: true }), card('b')]));
    expect(el.nodes.map((n) => n.draggable)).toEqual([false, true]);
  });

  it('changes one card in place and keeps every other element as it was', () => {
    const el = mapSnapshot(snapshotOf([card('a'), card('b'), card('c')], [link('e', 'a', 'c')]));
    const moved = withCard(el, card('b', { x: 50 }));
    expect(moved.nodes[1].position).toEqual({ x: 50, y: 0 });
    expect(moved.nodes[0]).toBe(el.nodes[0]);
    expect(moved.nodes[2]).toBe(el.nodes[2]);
    const hidden = withCard(moved, card('a', { hiddenAt: 9 }));
    expect(hidden.nodes.map((n) => n.id)).toEqual(['b', 'c']);
    expect(hidden.edges).toEqual([]);
    expect(hidden.index.get('c')).toBe(1);
    const back = withCard(hidden, card('a'));
    expect(back.nodes.map((n) => n.id)).toEqual(['b', 'c', 'a']);
    expect(back.index.get('a')).toBe(2);
  });

  it('finds the pictures of asset cards and of note cells', () => {
    const note = card('n', {
      payloadJson: JSON.stringify({
        schema_version: 1,
        text: '',
        cells: [[{ image_refs: [{ asset_id: 'x', token: '@图片1' }] }]],
      }),
    });
    expect(assetIdsOf([card('a', { kind: 'asset', assetId: 'y' }), note, card('b', { kind: 'asset' })])).toEqual([
      'x',
      'y',
    ]);
  });

  it('tells a card measured at its stored size from a change that keeps something', () => {
    const el = mapSnapshot(
      snapshotOf(
        [card('a', { kind: 'asset', width: 190, height: 118.75 }), card('n', { width: 240, height: 140 })],
        [],
        {
          groups: [frame('g', { width: 300, height: 200 })],
        },
      ),
    );
    const measured = (id: string, width: number, height: number, more = {}): NodeChange => ({
      id,
      type: 'dimensions',
      dimensions: { width, height },
      ...more,
    });
    const cases: [string, NodeChange, boolean][] = [
      ['a card at its size, rounded to whole pixels', measured('a', 190, 119), true],
      ['a group frame at its size', measured('g', 300, 200), true],
      ['a card drawn larger than stored', measured('n', 240, 180), false],
      ['a resize in progress', measured('n', 240, 140, { resizing: true }), false],
      ['a resize that sets the size', measured('n', 240, 140, { setAttributes: true }), false],
      ['an element that is no card (a workflow card)', measured('wf-1', 240, 140), false],
      ['a move', { id: 'n', type: 'position', position: { x: 1, y: 2 } }, false],
    ];
    for (const [what, change, only] of cases) expect(isMeasurementOnly(change, el), what).toBe(only);
  });
});

describe('link kinds offered', () => {
  type End = Pick<CanvasNode, 'kind' | 'role' | 'threadId'>;
  const asset = (role: CanvasNode['role'], threadId: string | null = null): End => ({ kind: 'asset', role, threadId });
  const prompt: End = { kind: 'prompt', role: null, threadId: 't' };
  const agent: End = { kind: 'agent_group', role: null, threadId: 't' };
  const note: End = { kind: 'note', role: null, threadId: null };

  it.each<[string, End, End, string[]]>([
    ['reference picture into a prompt', asset('reference'), prompt, ['input']],
    ['picture of another thread into a prompt', asset('reference', 'other'), prompt, ['input']],
    ['output picture into a prompt', asset('output', 't'), prompt, ['input', 'continued', 'retry', 'branch']],
    [
      'intermediate picture into a prompt',
      asset('intermediate', 't'),
      prompt,
      ['input', 'continued', 'retry', 'branch'],
    ],
    ['prompt into a prompt', prompt, prompt, ['input']],
    ['prompt into an Agent', prompt, agent, ['input']],
    ['prompt to its output', prompt, asset('output', 't'), ['produced']],
    ['prompt to a final picture', prompt, asset('final', 't'), ['produced']],
    ['prompt to an intermediate picture', prompt, asset('intermediate', 't'), []],
    ['Agent to an intermediate picture', agent, asset('intermediate', 't'), ['agent_step']],
    ['Agent to a final picture', agent, asset('final', 't'), ['produced', 'agent_step']],
    ['prompt of another thread into a prompt', { ...prompt, threadId: 'other' }, prompt, []],
    ['output picture of another thread into a prompt', asset('output', 'other'), prompt, ['input']],
    ['picture into a picture', asset('reference'), asset('output', 't'), []],
    ['note into a prompt', note, prompt, []],
    ['picture into a note', asset('reference'), note, []],
  ])('%s', (_name, from, to, kinds) => {
    expect(linkKindsOffered(from, to, 't')).toEqual(kinds);
  });

  it('offers nothing without a focused thread', () => {
    expect(linkKindsOffered(asset('reference'), prompt, null)).toEqual([]);
  });

  it('needs a role where the rule names one', () => {
    expect(endpointsAllowed('continued', { kind: 'asset', role: null, threadId: null }, prompt)).toBe(false);
  });
});

describe('view saving', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());
  const view = (panX: number): CanvasViewInput => ({
    projectId: 'p',
    panX,
    panY: 0,
    zoom: 1,
    sourcePanelWidth: null,
    workspaceWidth: null,
    activeNodeId: null,
    focusedThreadId: null,
    viewMode: 'canvas',
    timelineScope: 'focused',
  });
  function saver() {
    const sent: [string, number][] = [];
    const s = new ViewSaver(
      {
        upsert: async (v) => void sent.push(['upsert', v.panX]),
        flush: async (v) => void sent.push(['flush', v.panX]),
        onError: () => {},
      },
      500,
    );
    return { s, sent };
  }

  it('stores a burst of changes once, after it settles', () => {
    const { s, sent } = saver();
    s.change(view(1));
    vi.advanceTimersByTime(400);
    s.change(view(2));
    vi.advanceTimersByTime(400);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(sent).toEqual([['upsert', 2]]);
  });

  it('flushes the latest view on leaving, instead of the waiting upsert, and ignores later changes', () => {
    const { s, sent } = saver();
    s.change(view(1));
    s.change(view(3));
    void s.flush();
    vi.advanceTimersByTime(1000);
    s.change(view(4));
    vi.advanceTimersByTime(1000);
    void s.flush();
    expect(sent).toEqual([['flush', 3]]);
  });

  it('flushes nothing when the view never changed', () => {
    const { s, sent } = saver();
    void s.flush();
    expect(sent).toEqual([]);
  });
});

describe('layout', () => {
  const group = frame('g', { x: 10, y: 10, width: 300, height: 200 });

  it('moves a group with its members, leaving locked members where they are', () => {
    const r = moveGroup(group, { x: 40, y: 0 }, [
      card('a', { x: 20, y: 20 }),
      card('b', { x: 50, y: 30, positionLocked: true }),
    ]);
    expect(r.group).toMatchObject({ x: 40, y: 0 });
    expect(r.moved.map((m) => [m.id, m.x, m.y])).toEqual([['a', 50, 10]]);
  });

  it('frames a selection with room for the label', () => {
    expect(boundsAround([card('a', { x: 100, y: 100 }), card('b', { x: 300, y: 50, width: 50, height: 50 })])).toEqual({
      x: 76,
      y: 6,
      width: 298,
      height: 198,
    });
  });

  it('places a new card where it covers no visible card', () => {
    const want = { x: 0, y: 0, width: 100, height: 80 };
    expect(freeSpot(want, [card('hidden', { hiddenAt: 1 })])).toEqual({ x: 0, y: 0 });
    const spot = freeSpot(want, [card('a')]);
    expect(spot).not.toEqual({ x: 0, y: 0 });
  });

  it('makes a dropped picture a reference card with exactly the snapshot payload', () => {
    const n = referenceCard('id1', 'p', { id: 'a1', name: '<b>雪</b>', width: 800, height: 600 }, { x: 5, y: 6 }, 3);
    expect(n).toEqual({
      id: 'id1',
      projectId: 'p',
      threadId: null,
      kind: 'asset',
      assetId: 'a1',
      role: 'reference',
      payloadJson: '{"schema_version":1,"snapshot":{"name":"<b>雪</b>","width":800,"height":600},"execution":null}',
      x: 5,
      y: 6,
      width: ASSET_CARD_WIDTH,
      height: 172.5,
      zIndex: 3,
      positionLocked: false,
    });
  });

  // The back end's rule for the cards it places (a generation's outputs): the same numbers.
  it.each([
    [1024, 1024, 220],
    [1920, 1080, 142],
    [800, 600, 172.5],
    [1000, 3000, 272],
    [1000, 100, 142],
    [1000, 1100, 239.00000000000003],
    [0, 500, 178.20000000000002],
    [null, 600, 178.20000000000002],
    [500, null, 178.20000000000002],
    [500, 0, 142],
  ])('asset card height for %s×%s is %s', (w, h, height) => {
    expect(assetCardHeight(w, h)).toBe(height);
  });

  it('gives a dropped picture the card a generation gives it', () => {
    for (const [width, height, want] of [
      [1024, 1024, 220],
      [1920, 1080, 142],
    ])
      expect(referenceCard('n', 'p', { id: 'a', name: 'a', width, height }, { x: 0, y: 0 }, 1).height).toBe(want);
  });
});

describe('undo of a removal', () => {
  it('puts a card made again back at its old place in its group', () => {
    const item = (nodeId: string, ordinal: number, groupId = 'g') => ({ projectId: 'p', groupId, nodeId, ordinal });
    const table: [string, ReturnType<typeof item>[], number, string[]][] = [
      ['first of a group', [item('b', 1), item('c', 2)], 0, ['x', 'b', 'c']],
      ['between two', [item('a', 0), item('c', 2)], 1, ['a', 'x', 'c']],
      ['last', [item('a', 0), item('b', 1)], 2, ['a', 'b', 'x']],
      // The members were renumbered meanwhile (another card left): the order still holds.
      ['after a renumbering', [item('c', 0), item('a', 4)], 3, ['c', 'x', 'a']],
      ['alone in an emptied group', [], 5, ['x']],
      ['other groups left out', [item('a', 0), item('z', 0, 'h')], 1, ['a', 'x']],
      ['already back (a second undo) stays once', [item('x', 0), item('a', 1)], 0, ['x', 'a']],
    ];
    for (const [what, items, ordinal, want] of table)
      expect([what, membersWith(items, 'g', 'x', ordinal)]).toEqual([what, want]);
  });
});
