import { describe, expect, it } from 'vitest';
import { picturesOf, type CanvasLike, type CanvasNodeLike } from './canvasPictures';

const node = (id: string, kind: string, extra: Partial<CanvasNodeLike> = {}): CanvasNodeLike => ({
  id,
  kind,
  assetId: null,
  hiddenAt: null,
  ...extra,
});
const cell = (...assetIds: string[]) => ({
  text: '',
  image_refs: assetIds.map((a, i) => ({ asset_id: a, token: `@图片${i + 1}` })),
});
const note = (id: string, payload: unknown) => node(id, 'note', { payloadJson: JSON.stringify(payload) });

const CANVAS: CanvasLike = {
  nodes: [
    node('card', 'asset', { assetId: 'A' }),
    node('gone', 'asset', { assetId: 'G', hiddenAt: 5 }),
    note('cells', { cells: [[cell('N1', 'N2')], [cell('N1')]] }),
    note('board', { note_type: 'section', cells: [], artboard: { base_asset_id: 'BASE' } }),
    note('broken', '{'),
    node('prompt', 'prompt'),
    node('out1', 'asset', { assetId: 'O1' }),
    node('out2', 'asset', { assetId: 'O2', hiddenAt: 9 }),
    node('ref', 'asset', { assetId: 'R' }),
  ],
  edges: [
    { fromNodeId: 'prompt', toNodeId: 'out1', kind: 'produced' },
    { fromNodeId: 'prompt', toNodeId: 'out2', kind: 'produced' },
    { fromNodeId: 'ref', toNodeId: 'prompt', kind: 'input' },
  ],
};

describe('the pictures of a canvas node', () => {
  it.each([
    ['a picture card: its asset', 'card', ['A']],
    ['a hidden card: none', 'gone', []],
    ['a note: the pictures of its cells, once each', 'cells', ['N1', 'N2']],
    ['an artboard: its base', 'board', ['BASE']],
    ['a note whose payload does not read: none', 'broken', []],
    ['a prompt card: what it produced and still shows, not its references', 'prompt', ['O1']],
    ['a node not on the canvas: none', 'nowhere', []],
  ])('%s', (_, id, pictures) => {
    expect(picturesOf(CANVAS, id)).toEqual(pictures);
  });
});
