import { describe, expect, it } from 'vitest';
import { addColumn, addRow, newNote, normaliseNote, weights, withCellText, withDroppedImage } from './notes';

// Ids handed out in order, so that expected payloads can name them.
function ids() {
  let n = 0;
  return () => `u${++n}`;
}

const cell = (over: object = {}) => ({
  content_type: 'text',
  id: 'u1',
  text: '',
  bold: false,
  italic: false,
  align: 'left',
  image_refs: [],
  ...over,
});

describe('note normalisation', () => {
  it.each<[string, unknown, object]>([
    [
      'text only: a text card of one new cell holding the text',
      { schema_version: 1, text: '你好' },
      {
        schema_version: 1,
        text: '你好',
        note_type: 'text',
        cells: [[cell({ text: '你好' })]],
        member_ids: [],
        line_height_percent: 165,
      },
    ],
    [
      'nothing at all',
      {},
      { schema_version: 1, text: '', note_type: 'text', cells: [[cell()]], member_ids: [], line_height_percent: 165 },
    ],
    [
      'an unknown type becomes a text card',
      {
        schema_version: 1,
        text: '',
        note_type: 'sticky',
        cells: [[{ text: 'a', bold: true, italic: false, align: 'center' }]],
      },
      { note_type: 'text', cells: [[cell({ id: 'cell-0-0', text: 'a', bold: true, align: 'center' })]] },
    ],
    [
      'cells without ids get their place as id',
      {
        text: '',
        cells: [
          [{ text: 'a' }, { text: 'b', id: 'keep' }],
          [{ text: 'c' }, { text: 'd' }],
        ],
      },
      {
        cells: [
          [cell({ id: 'cell-0-0', text: 'a' }), cell({ id: 'keep', text: 'b' })],
          [cell({ id: 'cell-1-0', text: 'c' }), cell({ id: 'cell-1-1', text: 'd' })],
        ],
      },
    ],
    [
      'an images card: cells without a content type become image cells',
      { text: '', note_type: 'images', cells: [[{ text: '' }, { text: 'x', content_type: 'text' }]] },
      { cells: [[cell({ id: 'cell-0-0', content_type: 'image' }), cell({ id: 'cell-0-1', text: 'x' })]] },
    ],
    [
      'a section loses its cells, keeps its artboard with a non-text base turned to null',
      {
        text: '分区',
        note_type: 'section',
        cells: [[{ text: 'a' }]],
        member_ids: ['n1'],
        artboard: { base_asset_id: 7 },
      },
      { note_type: 'section', cells: [], member_ids: ['n1'], artboard: { base_asset_id: null } },
    ],
    [
      'an artboard outside a section is dropped',
      { text: '', artboard: { base_asset_id: 'a' } },
      { artboard: undefined },
    ],
    [
      'a bubble gets its tail at the bottom, 25 along',
      { text: 'hi', note_type: 'bubble' },
      { note_type: 'bubble', cells: [[cell({ text: 'hi' })]], bubble_tail: { side: 'bottom', position: 25 } },
    ],
    [
      'a bubble keeps its own tail; a text card drops one',
      { text: '', note_type: 'bubble', bubble_tail: { side: 'left', position: 71 } },
      { bubble_tail: { side: 'left', position: 71 } },
    ],
    ['a text card has no tail', { text: '', bubble_tail: { side: 'left', position: 71 } }, { bubble_tail: undefined }],
    ['line height kept', { text: '', line_height_percent: 200 }, { line_height_percent: 200 }],
    ['line height brought into 100–300', { text: '', line_height_percent: 20 }, { line_height_percent: 100 }],
    ['line height that is not a whole number', { text: '', line_height_percent: 'big' }, { line_height_percent: 165 }],
    [
      'title only as text, weights only as lists',
      { text: '', title: 5, column_widths: 'wide', row_heights: [1, 2] },
      { title: undefined, column_widths: undefined, row_heights: [1, 2] },
    ],
    ['a title kept', { text: '', title: '表' }, { title: '表' }],
    [
      'the workflow flag stays on a section when true',
      { text: '', note_type: 'section', workflow_container: true },
      { workflow_container: true },
    ],
    [
      'the workflow flag is dropped elsewhere',
      { text: '', workflow_container: true },
      { workflow_container: undefined },
    ],
    [
      'a false workflow flag is dropped',
      { text: '', note_type: 'section', workflow_container: false },
      { workflow_container: undefined },
    ],
    ['unknown keys are dropped', { text: '', zoom: 3 }, { zoom: undefined }],
    [
      'a generation reference stays on its cell',
      {
        text: '',
        cells: [[{ text: '', content_type: 'image', generation_ref: { session_node_id: 's', output_node_id: null } }]],
      },
      { cells: [[cell({ id: 'cell-0-0', content_type: 'image', generation_ref: { session_node_id: 's' } })]] },
    ],
  ])('%s', (_name, payload, expected) => {
    const out = normaliseNote(payload, ids());
    // A key expected as undefined must be absent from the payload written back.
    const present = Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined));
    expect(out).toMatchObject(present);
    for (const [k, v] of Object.entries(expected)) if (v === undefined) expect(out).not.toHaveProperty(k);
  });

  it('is stable: a normalised payload normalises to itself', () => {
    const once = normaliseNote({ text: 'a\tb', note_type: 'bubble', cells: [[{ text: 'a' }]] }, ids());
    expect(normaliseNote(JSON.parse(JSON.stringify(once)), ids())).toEqual(once);
  });
});

describe('note editing', () => {
  it('builds new notes of each type', () => {
    expect(newNote('text', ids())).toEqual({
      schema_version: 1,
      text: '',
      note_type: 'text',
      cells: [[cell()]],
      member_ids: [],
      line_height_percent: 165,
    });
    expect(newNote('bubble', ids()).bubble_tail).toEqual({ side: 'bottom', position: 25 });
    expect(newNote('section', ids(), ['a', 'b'])).toMatchObject({ cells: [], member_ids: ['a', 'b'] });
    expect(newNote('images', ids()).cells[0][0].content_type).toBe('image');
  });

  it('keeps the note text as the cells joined by tabs and line feeds', () => {
    const next = ids();
    let p = normaliseNote({ text: '' }, next);
    p = addColumn(p, next);
    p = addRow(p, next);
    p = withCellText(p, 0, 0, 'a');
    p = withCellText(p, 0, 1, 'b');
    p = withCellText(p, 1, 1, 'd');
    expect(p.cells.map((r) => r.map((c) => c.id))).toEqual([
      ['u1', 'u2'],
      ['u3', 'u4'],
    ]);
    expect(p.text).toBe('a\tb\n\td');
  });

  it('grows given weights with the table', () => {
    const next = ids();
    const p = addColumn(normaliseNote({ text: '', column_widths: [2] }, next), next);
    expect(p.column_widths).toEqual([2, 1]);
  });

  it.each<[number[] | undefined, number, number[]]>([
    [[1, 3], 2, [1, 3]],
    [[1], 2, [1, 1]],
    [[1, 0], 2, [1, 1]],
    [[1, -2], 2, [1, 1]],
    [undefined, 3, [1, 1, 1]],
  ])('weights %j for %i columns read as %j', (given, count, out) => {
    expect(weights(given, count)).toEqual(out);
  });

  it('numbers dropped pictures per cell, and writes their tokens into the text', () => {
    const next = ids();
    let images = newNote('images', next);
    images = withDroppedImage(images, 0, 0, 'a1');
    images = withDroppedImage(images, 0, 0, 'a2');
    expect(images.cells[0][0]).toMatchObject({
      text: '@图片1 @图片2',
      image_refs: [
        { asset_id: 'a1', token: '@图片1' },
        { asset_id: 'a2', token: '@图片2' },
      ],
    });
    const text = withDroppedImage(withCellText(newNote('text', next), 0, 0, '参考'), 0, 0, 'a3');
    expect(text.cells[0][0]).toMatchObject({ text: '参考 @图片1', image_refs: [{ asset_id: 'a3', token: '@图片1' }] });
    expect(text.text).toBe('参考 @图片1');
  });
});
