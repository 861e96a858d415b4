import { describe, expect, it } from 'vitest';
import type { Layer, LayerDocument } from './document';
import { nudgeLayer, removeLayer, resizeLayer, restackLayer, setOpacity } from './edit';

const layer = (id: string): Layer => ({
  id,
  background: id === 'bg',
  visible: true,
  x: 0,
  y: 0,
  width: 10,
  height: 10,
  opacity: 1,
});
const doc: LayerDocument = { schemaVersion: 1, width: 10, height: 10, layers: ['bg', 'a', 'b'].map(layer) };
const ids = (d: LayerDocument) => d.layers.map((l) => l.id);

describe('layer edits', () => {
  it.each([
    ['a up', 'a', 1, ['bg', 'b', 'a']],
    ['b down', 'b', -1, ['bg', 'b', 'a']],
    ['a down below the background', 'a', -1, ['bg', 'a', 'b']],
    ['b up past the top', 'b', 1, ['bg', 'a', 'b']],
    ['the background up', 'bg', 1, ['bg', 'a', 'b']],
  ] as const)('restacks %s', (_, id, step, want) => {
    expect(ids(restackLayer(doc, id, step))).toEqual(want);
  });

  it('never deletes the background, so the document keeps its first layer', () => {
    expect(removeLayer(doc, 'bg')).toBe(doc);
    expect(ids(removeLayer(doc, 'a'))).toEqual(['bg', 'b']);
  });

  it('keeps boxes and opacity within what the back end accepts', () => {
    expect(resizeLayer(doc, 'a', -5, 0.2).layers[1]).toMatchObject({ width: 1, height: 1 });
    expect(nudgeLayer(doc, 'a', -200_000, 10).layers[1]).toMatchObject({ x: -100_000, y: 10 });
    expect(setOpacity(doc, 'a', 1.5).layers[1].opacity).toBe(1);
    expect(setOpacity(doc, 'a', Number.NaN).layers[1].opacity).toBe(1);
  });
});
