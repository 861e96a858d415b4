import { describe, expect, it, vi } from 'vitest';
import type { Asset } from '../ipc/types';
import { DragTracker, FORGET_AFTER_END_MS } from './dragState';
import { captureDrop, type DropCommands } from './dropFlow';
import { newDragId, parseDropRecord, readDrop, RECORD_TYPE, TEXT_PREFIX } from './dropRecord';
import { placeable, resizeDue, type Placement } from './placement';
import { ViewDriver, type ViewCommands } from './viewDriver';

const ID = '0123456789abcdef0123456789abcdef';
const rec = (over: Record<string, unknown> = {}) =>
  JSON.stringify({
    version: 1,
    imageUrl: 'https://img.example/a.jpg',
    pageUrl: 'https://site.example/p',
    dragId: ID,
    ...over,
  });

describe('drop record', () => {
  it.each([
    ['a plain record', rec(), true],
    ['version 2', rec({ version: 2 }), false],
    ['version "1"', rec({ version: '1' }), false],
    ['a data picture', rec({ imageUrl: 'data:image/png;base64,AAAA' }), false],
    ['a file page', rec({ pageUrl: 'file:///etc/passwd' }), false],
    ['a javascript picture', rec({ imageUrl: 'javascript:alert(1)' }), false],
    ['a user name in the picture', rec({ imageUrl: 'https://u@img.example/a.jpg' }), false],
    ['a password in the page', rec({ pageUrl: 'https://:pw@site.example/' }), false],
    ['a number for an address', rec({ imageUrl: 5 }), false],
    ['31 digits', rec({ dragId: ID.slice(1) }), false],
    ['33 digits', rec({ dragId: ID + '0' }), false],
    ['upper-case digits', rec({ dragId: ID.toUpperCase() }), false],
    ['a letter after f', rec({ dragId: ID.slice(1) + 'g' }), false],
    ['a number for the id', rec({ dragId: 12 }), false],
    ['not JSON', '{version:1', false],
    ['an array', '[1]', false],
    ['null', 'null', false],
  ])('%s', (_name, text, ok) => {
    expect(parseDropRecord(text) !== null).toBe(ok);
  });

  it('takes records up to 16,384 characters', () => {
    const base = rec();
    const fill = (n: number) => rec({ pageUrl: `https://site.example/${'x'.repeat(n - base.length)}` });
    // The padding is in the page address; the record grows one character per character.
    const pad = (len: number) => fill(len + 'https://site.example/p'.length - 'https://site.example/'.length);
    expect(pad(16_384)).toHaveLength(16_384);
    expect(parseDropRecord(pad(16_384))).not.toBeNull();
    expect(parseDropRecord(pad(16_385))).toBeNull();
  });

  it('gives a record without a drag id a fresh one', () => {
    const r = parseDropRecord(rec({ dragId: undefined }), () => 'f'.repeat(32));
    expect(r).toEqual({
      imageUrl: 'https://img.example/a.jpg',
      pageUrl: 'https://site.example/p',
      dragId: 'f'.repeat(32),
    });
    expect(newDragId()).toMatch(/^[0-9a-f]{32}$/);
    expect(newDragId((b) => b.fill(10))).toBe('0a'.repeat(16));
  });

  it('reads its own type first, else the prefixed plain text', () => {
    const data = (m: Record<string, string>) => ({ getData: (t: string) => m[t] ?? '' });
    expect(readDrop(data({ [RECORD_TYPE]: rec(), 'text/plain': 'ignored' }))?.dragId).toBe(ID);
    expect(readDrop(data({ 'text/plain': TEXT_PREFIX + rec() }))?.dragId).toBe(ID);
    expect(readDrop(data({ 'text/plain': rec() }))).toBeNull();
    expect(readDrop(data({ 'text/plain': 'https://img.example/a.jpg' }))).toBeNull();
  });
});

describe('resize decisions', () => {
  const at = (x: number, y: number, width: number, height: number, visible = true, dimmed = false): Placement => ({
    bounds: { x, y, width, height },
    visible,
    dimmed,
  });
  const last = at(10, 20, 400, 300);
  it.each([
    ['nothing changed', last, at(10, 20, 400, 300), false],
    ['moved', last, at(11, 20, 400, 300), true],
    ['resized', last, at(10, 20, 400, 301), true],
    ['covered', last, at(10, 20, 400, 300, false), true],
    ['dimmed', last, at(10, 20, 400, 300, true, true), true],
    ['first time', null, at(10, 20, 400, 300), true],
    ['239 wide', last, at(10, 20, 239, 300), false],
    ['179 high', last, at(10, 20, 400, 179), false],
    ['240 by 180', last, at(10, 20, 240, 180), true],
    ['left of the window', last, at(-1, 20, 400, 300), false],
    ['not a number', last, at(10, NaN, 400, 300), false],
  ])('%s', (_name, before, next, due) => {
    expect(resizeDue(before, next) !== null).toBe(due);
  });

  it('rejects what the view refuses', () => {
    expect(placeable({ x: 0, y: 0, width: 240, height: 180 })).toBe(true);
    expect(placeable({ x: 0, y: 0, width: Infinity, height: 180 })).toBe(false);
  });
});

describe('the view driver', () => {
  function fakeView() {
    const calls: string[] = [];
    let release: (() => void) | null = null;
    const step =
      (name: string, hold = false) =>
      (a?: unknown) => {
        calls.push(a === undefined ? name : `${name} ${JSON.stringify(a)}`);
        return hold ? new Promise<null>((r) => (release = () => r(null))) : Promise.resolve(null);
      };
    const cmds: ViewCommands = {
      open: step('open', true),
      resize: step('resize'),
      navigate: step('navigate'),
      back: step('back'),
      forward: step('forward'),
      reload: step('reload'),
      hide: step('hide'),
    };
    return { cmds, calls, release: () => release?.() };
  }
  const at = (x: number, visible = true, dimmed = false): Placement => ({
    bounds: { x, y: 0, width: 400, height: 300 },
    visible,
    dimmed,
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('sends nothing before the view is shown, and only the newest of waiting resizes', async () => {
    const v = fakeView();
    const d = new ViewDriver(v.cmds, () => {});
    d.place(at(1));
    expect(v.calls).toEqual([]);
    const shown = d.show('https://site.example/', at(1));
    void d.navigate('https://site.example/2');
    await settle();
    v.release();
    await shown;
    for (const x of [1, 2, 3, 4, 4]) d.place(at(x));
    await settle();
    await settle();
    expect(v.calls.map((c) => c.split(' ')[0])).toEqual(['open', 'navigate', 'resize']);
    expect(v.calls[2]).toContain('"x":4');
    d.place(at(4));
    d.place(at(4, false));
    await settle();
    expect(v.calls.slice(3).map((c) => (JSON.parse(c.slice(7)) as Placement).visible)).toEqual([false]);
  });

  it('hides once on close and shows again with open', async () => {
    const v = fakeView();
    const d = new ViewDriver(v.cmds, () => {});
    const shown = d.show('https://site.example/', at(1, true, true));
    await settle();
    v.release();
    await shown;
    await settle();
    // The guide was on: the first placement after opening dims the view.
    expect(v.calls[1]).toContain('"dimmed":true');
    await d.hide();
    await d.hide();
    d.place(at(9));
    await settle();
    expect(v.calls.filter((c) => c === 'hide')).toHaveLength(1);
    expect(v.calls.some((c) => c.includes('"x":9'))).toBe(false);
  });

  it('reports a failed command and goes on with the next', async () => {
    const errors: unknown[] = [];
    const v = fakeView();
    v.cmds.navigate = () => Promise.reject(new Error('素材发现面板尚未打开'));
    const d = new ViewDriver(v.cmds, (e) => errors.push(e));
    await d.navigate('https://site.example/');
    await d.reload();
    expect(errors).toHaveLength(1);
    expect(v.calls).toEqual(['reload']);
  });
});

describe('drag states', () => {
  function timers() {
    const due: { fn: () => void; ms: number }[] = [];
    return {
      t: {
        set: (fn: () => void, ms: number) => {
          const entry = { fn, ms };
          due.push(entry);
          return entry;
        },
        clear: (h: unknown) => {
          const at = due.indexOf(h as (typeof due)[number]);
          if (at >= 0) due.splice(at, 1);
        },
      },
      due,
      fire: () => due.splice(0).forEach((d) => d.fn()),
    };
  }

  it.each([
    ['forgotten after an end', ['start', 'end', 'fire'], null],
    ['kept when dropped before the end', ['start', 'drop', 'end', 'fire'], 'dropped'],
    ['kept when dropped in the 100 ms after the end', ['start', 'end', 'drop', 'fire'], 'dropped'],
    ['replaced by a new start', ['start', 'start2', 'end', 'fire'], 'b'],
    ['an end of another drag changes nothing', ['start', 'end2', 'fire'], 'a'],
  ])('%s', (_name, steps, want) => {
    const { t, fire, due } = timers();
    const tr = new DragTracker(t);
    for (const s of steps) {
      if (s === 'start') tr.onDrag({ phase: 'start', id: 'a', imageUrl: 'https://img.example/a.jpg' });
      if (s === 'start2') tr.onDrag({ phase: 'start', id: 'b', imageUrl: 'https://img.example/b.jpg' });
      if (s === 'end') tr.onDrag({ phase: 'end', id: 'a', imageUrl: null });
      if (s === 'end2') tr.onDrag({ phase: 'end', id: 'zzz', imageUrl: null });
      if (s === 'drop') tr.dropped('a');
      if (s === 'fire') fire();
    }
    const now = tr.current.get();
    if (want === null) expect(now).toBeNull();
    else if (want === 'dropped') expect(now).toMatchObject({ id: 'a', dropped: true });
    else expect(now?.id).toBe(want);
    expect(due.every((d) => d.ms === FORGET_AFTER_END_MS)).toBe(true);
  });

  it('merges previews of the current drag and keeps only data thumbnails', () => {
    const tr = new DragTracker();
    tr.onPreview({ id: 'a', thumbnail: 'data:image/jpeg;base64,AA' });
    tr.onDrag({ phase: 'start', id: 'a', imageUrl: 'https://img.example/a.jpg' });
    const label = { key: 'k', name: '猫', probability: 0.5, selected: true };
    tr.onPreview({ id: 'a', thumbnail: 'data:image/jpeg;base64,AA' });
    tr.onPreview({ id: 'a', labels: [label] });
    tr.onPreview({ id: 'a', thumbnail: 'https://evil.example/x.jpg' });
    tr.onPreview({ id: 'other', labels: [] });
    expect(tr.current.get()?.preview).toEqual({ thumbnail: 'data:image/jpeg;base64,AA', labels: [label] });
  });
});

describe('one drop', () => {
  const asset = { id: 'as1', name: 'extension-image' } as Asset;
  const record = { imageUrl: 'https://img.example/a.jpg', pageUrl: 'https://site.example/p', dragId: ID };
  function commands(claim: () => Promise<boolean>, capture: () => Promise<Asset> = () => Promise.resolve(asset)) {
    const calls: string[] = [];
    const cmds: DropCommands = {
      claim: vi.fn(async (a: { dragId: string }) => (calls.push(`claim ${a.dragId === ID}`), claim())),
      capture: vi.fn(
        async (a: { projectId: string | null; dragId: string }) => (
          calls.push(`capture ${a.projectId} ${a.dragId === ID}`),
          capture()
        ),
      ),
      finish: vi.fn(async (a: { assetId: string }) => (calls.push(`finish ${a.assetId}`), ['猫', '狗'])),
      release: vi.fn(async () => (calls.push('release'), null)),
    };
    return { cmds, calls };
  }

  it.each([
    [
      'claimed: finish, no release',
      () => Promise.resolve(true),
      ['claim true', 'capture p1 true', 'finish as1'],
      ['猫', '狗'],
      null,
    ],
    ['not claimed: release', () => Promise.resolve(false), ['claim true', 'capture p1 true', 'release'], null, null],
    [
      'claim failed: still captured, released, told',
      () => Promise.reject(new Error('分类任务忙，请稍后重试')),
      ['claim true', 'capture p1 true', 'release'],
      null,
      '图片已导入，未自动分类：分类任务忙，请稍后重试',
    ],
  ])('%s', async (_name, claim, order, labels, problem) => {
    const { cmds, calls } = commands(claim);
    const out = await captureDrop(record, 'p1', cmds);
    expect(calls).toEqual(order);
    expect(out).toEqual({ asset, labels, problem });
  });

  it('releases when the capture fails, claimed or not', async () => {
    const { cmds, calls } = commands(
      () => Promise.resolve(true),
      () => Promise.reject(new Error('来源页面已切换，请重新拖入图片')),
    );
    const out = await captureDrop(record, null, cmds);
    expect(calls).toEqual(['claim true', 'capture null true', 'release']);
    expect(out.problem).toBe('采集图片失败：来源页面已切换，请重新拖入图片');
  });
});
