import { describe, expect, it } from 'vitest';
import type { Layer, LayerDocument } from './document';
import { fallbackFonts, newText, toPicture, toText } from './text';

const layer = (over: Partial<Layer>): Layer => ({
  id: 't',
  background: false,
  visible: true,
  x: 0,
  y: 0,
  width: 300.4,
  height: 40,
  opacity: 1,
  ...over,
});

describe('text layers', () => {
  it.each([
    [['Arial', '微软雅黑', 'Noto Sans'], '微软雅黑'],
    [['Noto Sans', 'Arial'], 'Arial'],
    [['Noto Sans', 'DejaVu Sans'], 'Noto Sans'],
    [fallbackFonts, 'Microsoft YaHei'],
  ])('picks the font of a new text from %j', (fonts, want) => {
    expect(newText(layer({}), fonts).fontFamily).toBe(want);
  });

  it.each([
    [40, 300.4, 33, 300],
    [500, 10_000, 72, 6000],
    [0.5, 0.4, 1, 1],
  ])('sizes a new text for a box %f high and %f wide', (height, width, size, box) => {
    const t = newText(layer({ height, width }), ['Arial']);
    expect([t.fontSize, t.boxWidth]).toEqual([size, box]);
    expect(t.boxHeight).toBe(Math.min(6000, Math.max(1, Math.round(height))));
  });

  it('keeps the text aside while the picture shows, and brings it back', () => {
    const doc: LayerDocument = {
      schemaVersion: 1,
      width: 10,
      height: 10,
      layers: [layer({ id: 'bg', background: true }), layer({})],
    };
    expect(toText(doc, 'bg', ['Arial'])).toBe(doc);
    const text = toText(doc, 't', ['Arial']);
    const typed = {
      ...text,
      layers: [text.layers[0], { ...text.layers[1], text: { ...text.layers[1].text!, content: '你好' } }],
    };
    const picture = toPicture(typed, 't');
    expect(picture.layers[1].text).toBeNull();
    expect(picture.layers[1].textBackup?.content).toBe('你好');
    const again = toText(picture, 't', ['Arial']);
    expect(again.layers[1].text?.content).toBe('你好');
    expect(again.layers[1].textBackup).toBeNull();
  });
});
