import { describe, expect, it } from 'vitest';
import type { Layer, LayerDocument } from './document';
import { emptyHistory, HISTORY_LIMIT, loadHistory, pushEdit, redo, storeHistory, undo } from './history';

const layer = (id: string, dataUrl: string, x = 0): Layer => ({
  id,
  background: id === 'bg',
  visible: true,
  x,
  y: 0,
  width: 10,
  height: 10,
  opacity: 1,
  dataUrl,
});
const doc = (...layers: Layer[]): LayerDocument => ({ schemaVersion: 1, width: 10, height: 10, layers });

describe('undo history', () => {
  it('undoes and redoes in order, and a new edit forgets the redo list', () => {
    const a = doc(layer('bg', 'A', 0));
    const b = doc(layer('bg', 'A', 1));
    const c = doc(layer('bg', 'A', 2));
    let h = pushEdit(pushEdit(emptyHistory, a), b);
    const u = undo(h, c)!;
    expect(u.doc).toBe(b);
    const r = redo(u.history, u.doc)!;
    expect(r.doc).toBe(c);
    expect(r.history.undo).toEqual([a, b]);
    h = pushEdit(u.history, b);
    expect(h.redo).toEqual([]);
    expect(undo(emptyHistory, a)).toBeNull();
    expect(redo(emptyHistory, a)).toBeNull();
  });

  it('keeps the last thirty documents', () => {
    let h = emptyHistory;
    for (let i = 0; i < HISTORY_LIMIT + 5; i++) h = pushEdit(h, doc(layer('bg', 'A', i)));
    expect(h.undo).toHaveLength(HISTORY_LIMIT);
    expect(h.undo[0].layers[0].x).toBe(5);
  });
});

describe('stored history', () => {
  const current = doc(layer('bg', 'A'), layer('l1', 'B'));
  const older = [doc(layer('bg', 'A'), layer('l1', 'C')), doc(layer('bg', 'D'), layer('l1', 'C'), layer('l2', 'B'))];

  it('names pictures of the current document by layer and stores each other picture once', () => {
    const stored = storeHistory(older, current);
    expect(stored.images).toEqual(['C', 'D']);
    expect(stored.documents.map((d) => d.layers.map((l) => l.image))).toEqual([
      [-1, 0],
      [1, 0, -2],
    ]);
    expect(stored.documents.flatMap((d) => d.layers).some((l) => 'dataUrl' in l)).toBe(false);
    expect(loadHistory(stored, current)).toEqual(older);
  });

  it('stores every picture by index when there is no current document', () => {
    const stored = storeHistory(older, null);
    expect(stored.images).toEqual(['A', 'C', 'D', 'B']);
    expect(loadHistory(JSON.parse(JSON.stringify(stored)), null)).toEqual(older);
  });

  it.each([
    ['no history', null],
    ['a history naming a missing picture', { images: [], documents: [{ ...current, layers: [{ image: 3 }] }] }],
    ['a layer picture of no current layer', { images: [], documents: [{ ...current, layers: [{ image: -9 }] }] }],
  ])('loads %s as an empty undo list', (_, stored) => {
    expect(loadHistory(stored, current)).toEqual([]);
  });
});
