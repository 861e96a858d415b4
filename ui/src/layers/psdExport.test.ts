// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import Psd from '@webtoon/psd';
import { describe, expect, it } from 'vitest';

import type { Layer, LayerDocument } from './document';
import { layerCanvasBox, psdFileName, psdSizeRefusal, psdTooLargeText, writeLayerPsd, type Pixels } from './psdExport';

function solid(width: number, height: number, rgba: [number, number, number, number]): Pixels {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set(rgba, i * 4);
  return { width, height, data };
}

function layer(over: Partial<Layer> & Pick<Layer, 'id'>): Layer {
  return {
    background: false,
    visible: true,
    x: 0,
    y: 0,
    width: 40,
    height: 30,
    opacity: 1,
    ...over,
  };
}

const fixture: LayerDocument = {
  schemaVersion: 1,
  width: 40,
  height: 30,
  layers: [
    layer({ id: 'bg', name: '背景', background: true }),
    layer({ id: 'h', name: '隐藏层', visible: false, x: 10.5, y: 2, width: 8, height: 6, opacity: 0.5 }),
    layer({
      id: 't',
      name: '标题',
      x: 4,
      y: 20,
      width: 30,
      height: 8,
      text: {
        content: '第一行\nsecond line',
        fontFamily: 'Noto Sans',
        bold: true,
        align: 'center',
        color: '#112233',
        fontSize: 12,
        lineHeight: 1.5,
        letterSpacing: 3,
        boxWidth: 60,
        boxHeight: 16,
      },
    }),
  ],
};

function writeFixture(): string {
  const pixels = fixture.layers.map((l, i) => {
    const box = layerCanvasBox(l);
    return solid(box.width, box.height, [i * 80, 100, 200, 255]);
  });
  const bytes = writeLayerPsd(fixture, solid(40, 30, [1, 2, 3, 255]), pixels, {
    'Noto Sans': 'NotoSans-Bold',
  });
  const dir = mkdtempSync(join(tmpdir(), 'qv-psd-'));
  const file = join(dir, 'fixture.psd');
  writeFileSync(file, bytes);
  return file;
}

describe('writeLayerPsd', () => {
  it('writes the layers an independent reader finds again', () => {
    const file = writeFixture();
    const bytes = execFileSync('cat', [file]);
    const psd = Psd.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    expect(psd.width).toBe(40);
    expect(psd.height).toBe(30);
    // The reader lists the top layer first, as Photoshop's panel shows them.
    const layers = [...psd.layers].reverse();
    expect(layers.map((l) => l.name)).toEqual(['背景', '隐藏层', '标题']);
    expect(layers.map((l) => [l.left, l.top, l.width, l.height])).toEqual([
      [0, 0, 40, 30],
      [10, 2, 9, 6], // ⌊10.5⌋ and ⌈10.5 + 8⌉ − 10
      [4, 20, 30, 8],
    ]);
    expect(layers.map((l) => l.isHidden)).toEqual([false, true, false]);
    expect(layers.map((l) => Math.round(l.opacity))).toEqual([255, 128, 255]);
    expect(layers[2].text).toBe('第一行\rsecond line');
    expect(JSON.stringify(layers[2].textProperties)).toContain('NotoSans-Bold');
    expect(layers[0].text).toBeUndefined();
  });

  it('is read by ImageMagick with the same layers', () => {
    const file = writeFixture();
    const listed = execFileSync('identify', ['-format', '%l|%W|%H|%X|%Y\\n', file], {
      encoding: 'utf8',
    });
    // The composite first, then one line per layer, bottom first: its legacy (ASCII) name, canvas
    // size and offset.
    const lines = listed.trim().split('\n');
    expect(lines).toHaveLength(4);
    expect(lines.slice(1).map((l) => l.split('|').slice(1).join('|'))).toEqual([
      '40|30|+0|+0',
      '9|6|+10|+2',
      '30|8|+4|+20',
    ]);
  });

  it('refuses documents too large to write in the page', () => {
    const wide = { ...fixture, layers: [layer({ id: 'bg', background: true, width: 30_001 })] };
    expect(psdSizeRefusal(wide)).toBe(psdTooLargeText);
    const edge = { ...fixture, layers: [layer({ id: 'bg', background: true, width: 30_000, height: 2000 })] };
    // 40 × 30 + 30,000 × 2000 is below 64,000,000.
    expect(psdSizeRefusal(edge)).toBeNull();
    const many = {
      ...fixture,
      width: 6000,
      height: 6000,
      layers: [layer({ id: 'bg', background: true, width: 5000, height: 5601 })],
    };
    expect(psdSizeRefusal(many)).toBe(psdTooLargeText);
    expect(() => writeLayerPsd(wide, solid(1, 1, [0, 0, 0, 0]), [], {})).toThrow(psdTooLargeText);
  });

  it('names the file after the asset', () => {
    expect(psdFileName('a<b>:c"d/e\\f|g?h*i\u0001j')).toBe('a_b__c_d_e_f_g_h_i_j.psd');
    expect(psdFileName('  名字. . ')).toBe('名字.psd');
    expect(psdFileName('...')).toBe('分层工程.psd');
    expect(psdFileName('字'.repeat(120))).toBe(`${'字'.repeat(100)}.psd`);
  });
});
