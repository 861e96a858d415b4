import { describe, expect, it } from 'vitest';
import { moveCursor } from './gridKeys';
import { PreviewLoader, type PreviewAnswer } from './previewLoader';

describe('grid keys', () => {
  // 10 tiles, 4 to a row: 0-3, 4-7, 8-9.
  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowLeft', 0, 0],
    ['ArrowRight', 9, 9],
    ['ArrowDown', 1, 5],
    ['ArrowDown', 6, 9],
    ['ArrowDown', 9, 9],
    ['ArrowUp', 5, 1],
    ['ArrowUp', 2, 2],
    ['Home', 7, 0],
    ['End', 2, 9],
    ['ArrowDown', -1, 0],
    ['Enter', 3, null],
  ] as const)('%s from %i → %s', (key, at, want) => {
    expect(moveCursor(key, at, 10, 4)).toBe(want);
  });

  it('has nothing to move in an empty folder', () => {
    expect(moveCursor('ArrowRight', -1, 0, 4)).toBeNull();
  });
});

function fakeBackEnd() {
  const asked: string[] = [];
  const pending = new Map<string, (v: string) => void>();
  return {
    asked,
    fetch: (path: string) =>
      new Promise<string>((resolve) => {
        asked.push(path);
        pending.set(path, resolve);
      }),
    answer: (path: string) => pending.get(path)!(`/cache/${path}.jpg`),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('preview loader', () => {
  it('sends at most four at once and drops tiles that left the view before their turn', async () => {
    const b = fakeBackEnd();
    const loader = new PreviewLoader(b.fetch, 4);
    const got = new Map<string, PreviewAnswer>();
    const cancels = new Map<string, () => void>();
    for (let i = 0; i < 10; i++)
      cancels.set(
        `f${i}`,
        loader.want(`f${i}@1`, `f${i}`, (a) => got.set(`f${i}`, a)),
      );
    expect(b.asked).toHaveLength(4);
    // Scrolled past: f4..f8 leave the view before being sent.
    for (let i = 4; i < 9; i++) cancels.get(`f${i}`)!();
    for (const p of [...b.asked]) b.answer(p);
    await flush();
    expect(got.size).toBe(4);
    // Only the tile still in view is asked for next.
    expect(b.asked.slice(4)).toEqual(['f9']);
    b.answer('f9');
    await flush();
    expect(got.get('f9')).toEqual({ src: '/cache/f9.jpg' });
    expect(loader.sent).toBe(5);
  });

  it('answers a file state it has from memory, and asks again for a new state', async () => {
    const b = fakeBackEnd();
    const loader = new PreviewLoader(b.fetch);
    loader.want('a@1', 'a', () => {});
    b.answer('a');
    await flush();
    let again: PreviewAnswer | undefined;
    loader.want('a@1', 'a', (x) => (again = x));
    expect(again).toEqual({ src: '/cache/a.jpg' });
    loader.want('a@2', 'a', () => {});
    expect(b.asked).toEqual(['a', 'a']);
  });

  it('keeps a failure as text for the tile', async () => {
    const loader = new PreviewLoader(() => Promise.reject(new Error('io: 权限不足')));
    let got: PreviewAnswer | undefined;
    loader.want('x@1', 'x', (a) => (got = a));
    await flush();
    expect(got).toEqual({ error: 'io: 权限不足' });
  });
});

describe('file actions', () => {
  it('acts on each file in turn and lists every refusal with its file', async () => {
    const { eachInTurn } = await import('./fileActions');
    const entry = (name: string) => ({ path: `/p/${name}`, name, directory: false, version: null, preview: null });
    const order: string[] = [];
    const out = await eachInTurn([entry('a.png'), entry('b.png'), entry('c.png')], async (f) => {
      order.push(f.name);
      if (f.name === 'b.png') throw new Error('文件位置已变化，请刷新后重新选择');
      return f.name;
    });
    expect(order).toEqual(['a.png', 'b.png', 'c.png']);
    expect(out).toEqual({
      done: ['a.png', 'c.png'],
      failed: [{ name: 'b.png', message: '文件位置已变化，请刷新后重新选择' }],
    });
  });

  it.each([
    ['photo.final.png', 'photo.final'],
    ['.hidden', '.hidden'],
    ['noext', 'noext'],
  ])('rename starts from the stem of %s', async (name, stem) => {
    const { stemOf } = await import('./fileActions');
    expect(stemOf(name)).toBe(stem);
  });
});
