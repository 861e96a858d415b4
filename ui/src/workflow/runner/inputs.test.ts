import { describe, expect, it } from 'vitest';
import type { CanvasNode } from '../../ipc/types';
import type { WorkflowDoc } from '../workflowDoc';
import { gatherInputs, loopItems } from './inputs';
import { appendAxis, readNote, writeCell } from './notes';
import type { CardInputs, WorkflowRun } from './types';

const inputsOf = (texts: string[], assetIds: string[] = []): CardInputs => ({
  texts,
  images: assetIds.map((assetId) => ({ assetId })),
  imagesByPort: {},
  profile: null,
  iteration: null,
});

describe('loop items', () => {
  it.each([
    ['rows, blank lines left out', 'rows', inputsOf(['一\n\n 二 \n三']), false, ['一', '二', '三']],
    ['a whole input is one item', 'rows', inputsOf(['一\n二']), true, ['一\n二']],
    ['pictures, one item each', 'images', inputsOf([], ['a', 'b']), false, ['', '']],
  ])('%s', (_, mode, inputs, whole, texts) => {
    expect(loopItems(mode, inputs, whole).items.map((i) => i.text)).toEqual(texts);
  });

  it('takes at most 100 and says how many were left', () => {
    const rows = Array.from({ length: 130 }, (_, i) => `行${i}`).join('\n');
    const { items, notice } = loopItems('rows', inputsOf([rows]), false);
    expect(items).toHaveLength(100);
    expect(items[99].text).toBe('行99');
    expect(notice).toContain('30');
  });
});

const note = (cells: unknown[][]): CanvasNode =>
  ({
    id: 'note',
    kind: 'note',
    payloadJson: JSON.stringify({
      schema_version: 1,
      text: (cells as { text: string }[][]).map((r) => r.map((c) => c.text).join('\t')).join('\n'),
      note_type: 'text',
      cells,
      extra: 1,
    }),
  }) as unknown as CanvasNode;
const cell = (id: string, text: string, assets: string[] = []) => ({
  id,
  text,
  bold: false,
  italic: false,
  align: 'left',
  image_refs: assets.map((asset_id, i) => ({ asset_id, token: `@图片${i + 1}` })),
});

describe('inputs of a card', () => {
  const doc: WorkflowDoc = {
    schema_version: 1,
    nodes: [
      { id: 'up', kind: 'generation', outputs: { image: { type: 'image', nodeIds: ['n1', 'n2'], assetIds: ['A1'] } } },
      { id: 'L', kind: 'loop', outputs: {} },
      {
        id: 'me',
        kind: 'generation',
        inputs: {
          text: [
            { canvasNodeId: 'note', cellId: '*text' },
            { nodeId: 'L', portId: 'text' },
          ],
          image: [
            { nodeId: 'up', portId: 'image' },
            { groupId: 'g', assetIds: ['G1', 'G2'] },
            { assetId: 'X' },
            { canvasNodeId: 'note', cellId: 'c2' },
          ],
          signal: [{ nodeId: 'T', portId: 'signal' }],
        },
      },
    ],
  };
  const run = {
    loop: {
      nodeId: 'L',
      bodyIds: ['me'],
      index: 1,
      completed: [],
      items: [
        { text: '甲', assetIds: [] },
        { text: '乙', assetIds: [] },
      ],
    },
  } as unknown as WorkflowRun;
  const canvas = [
    note([[cell('c1', '标题'), cell('c2', '@图片1', ['N1'])]]),
    { id: 'n2', kind: 'asset', assetId: 'A2', payloadJson: '' } as CanvasNode,
  ];

  it('come from outputs, the loop item, notes, groups and pictures, in port order', async () => {
    const got = await gatherInputs(doc, run, 'me', () => Promise.resolve(canvas));
    expect(got.texts).toEqual(['标题\t@图片1', '乙']);
    // An output node without its asset id is read from the canvas node, never from a path.
    expect(got.images).toEqual([
      { assetId: 'A1', nodeId: 'n1' },
      { assetId: 'A2', nodeId: 'n2' },
      { assetId: 'G1' },
      { assetId: 'G2' },
      { assetId: 'X' },
      { assetId: 'N1' },
    ]);
    expect(got.iteration).toEqual({ text: '乙', assetIds: [] });
  });
});

describe('writing a note cell', () => {
  it('puts pictures in as "@图片k" tokens and keeps the note text in step', () => {
    const p = readNote(note([[cell('c1', '旧'), cell('c2', '留着')]]).payloadJson);
    const out = writeCell(p, { r: 0, c: 0 }, '新的', ['a', 'b']);
    expect(out.cells[0][0]).toMatchObject({
      text: '新的 @图片1 @图片2',
      image_refs: [
        { asset_id: 'a', token: '@图片1' },
        { asset_id: 'b', token: '@图片2' },
      ],
    });
    expect(out.text).toBe('新的 @图片1 @图片2\t留着');
    expect(out.extra).toBe(1);
  });

  it.each([
    ['row', 3, 2],
    ['column', 2, 3],
  ] as const)('appends a %s of blank cells and names them', (axis, rows, cols) => {
    let n = 0;
    const p = readNote(
      note([
        [cell('a', '1'), cell('b', '2')],
        [cell('c', '3'), cell('d', '4')],
      ]).payloadJson,
    );
    const { note: grown, ids } = appendAxis(p, axis, () => `new${++n}`);
    expect(grown.cells).toHaveLength(rows);
    expect(grown.cells[0]).toHaveLength(cols);
    expect(ids).toEqual(['new1', 'new2']);
    expect(grown.text).toBe(axis === 'row' ? '1\t2\n3\t4\n\t' : '1\t2\t\n3\t4\t');
  });
});
