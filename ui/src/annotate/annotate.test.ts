import { describe, expect, it } from 'vitest';
import {
  annotationJson,
  cannotAnnotate,
  commit,
  dataUrlBytes,
  defaultToken,
  LIMITS,
  markAt,
  nextExport,
  redo,
  settle,
  amend,
  startEdits,
  undo,
  type AnnotationDoc,
  type Mark,
} from './marks';
import { zoomStep } from './tools';

const mark = (over: Partial<Mark>): Mark => ({
  id: over.id ?? 'm',
  kind: 'rect',
  token: 't',
  color: '#ff3b30',
  points: [
    [10, 10],
    [50, 40],
  ],
  ...over,
});

describe('keeping an annotation', () => {
  it('writes one shape per mark with its string token, in drawing order, in whole pixels', () => {
    const marks = [
      mark({
        id: 'a',
        token: '天空',
        points: [
          [1.4, 2.6],
          [100.5, 80],
        ],
      }),
      mark({ id: 'b', kind: 'marker', token: '主角', number: 1, points: [[5, 5]] }),
      mark({ id: 'c', kind: 'text', token: '<b>不是标记</b>', points: [[7, 7]] }),
    ];
    const doc = JSON.parse(
      annotationJson(marks, { width: 640, height: 480 }, { id: 'A1', name: '雪山' }),
    ) as AnnotationDoc;
    expect(doc).toMatchObject({ width: 640, height: 480, source: { asset_id: 'A1', name: '雪山' } });
    expect(doc.shapes).toEqual([
      {
        id: 'a',
        type: 'rect',
        token: '天空',
        color: '#ff3b30',
        points: [
          [1, 3],
          [101, 80],
        ],
      },
      { id: 'b', type: 'marker', token: '主角', color: '#ff3b30', points: [[5, 5]], number: 1 },
      { id: 'c', type: 'text', token: '<b>不是标记</b>', color: '#ff3b30', points: [[7, 7]] },
    ]);
  });

  it.each([
    ['marker', [], '1'],
    ['marker', [mark({ kind: 'marker', number: 3 }), mark({ kind: 'marker', number: 1 })], '4'],
    ['rect', [mark({}), mark({ kind: 'ellipse' })], '矩形 2'],
    ['text', [], '文字 1'],
  ] as const)('a new %s after %j is called %s', (kind, marks, token) => {
    expect(defaultToken(kind, [...marks])).toBe(token);
  });
});

describe('the export', () => {
  const over = LIMITS.bytes + 1;
  it.each([
    ['a PNG that fits is kept', { type: 'png' as const }, LIMITS.bytes, null],
    ['a PNG too large falls back to JPEG', { type: 'png' as const }, over, { type: 'jpeg' }],
    ['a JPEG too large is scaled down', { type: 'jpeg' as const }, LIMITS.bytes * 4, { type: 'scaled', scale: 0.45 }],
    [
      'a scaled JPEG still too large shrinks again',
      { type: 'scaled' as const, scale: 0.5 },
      LIMITS.bytes * 4,
      { type: 'scaled', scale: 0.225 },
    ],
  ])('%s', (_, previous, bytes, next) => {
    const got = nextExport(previous, bytes);
    if (next && 'scale' in next && got && 'scale' in got) expect(got.scale).toBeCloseTo(next.scale, 6);
    else expect(got).toEqual(next);
  });

  it.each([
    ['data:image/png;base64,AAAA', 3],
    ['data:image/png;base64,AAA=', 2],
    ['data:image/jpeg;base64,AA==', 1],
  ])('%s holds %i bytes', (url, n) => expect(dataUrlBytes(url)).toBe(n));
});

describe('what the editor opens', () => {
  const pic = { ext: 'jpg', size: 5_000_000, width: 6000, height: 4000, store_path: '/lib/a.jpg' };
  it.each([
    ['a 6000×4000 JPEG', {}, null],
    ['a file at the byte limit', { size: LIMITS.bytes }, null],
    ['a file over the byte limit', { size: LIMITS.bytes + 1 }, '图片超过 50 MiB，无法标注'],
    ['32768 × 3051', { width: 32_768, height: 3051 }, null],
    ['32768 × 3052', { width: 32_768, height: 3052 }, '超出'],
    ['32769 × 1', { width: 32_769, height: 1 }, '超出'],
    ['a TIFF', { ext: 'TIF' }, '标注只支持'],
    ['a picture without a file', { store_path: null }, '没有文件'],
  ])('%s', (_, over, refusal) => {
    const got = cannotAnnotate({ ...pic, ...over });
    if (refusal === null) expect(got).toBeNull();
    else expect(got).toContain(refusal);
  });
});

describe('picking and undoing marks', () => {
  const marks = [
    mark({ id: 'box' }),
    mark({
      id: 'line',
      kind: 'arrow',
      points: [
        [0, 100],
        [100, 100],
      ],
    }),
    mark({
      id: 'top',
      points: [
        [40, 30],
        [60, 60],
      ],
    }),
  ];
  it.each([
    [[45, 35], 'top'], // the later mark lies above
    [[20, 20], 'box'],
    [[50, 102], 'line'], // near the stroke
    [[50, 90], null], // inside the arrow's box, far from its stroke
    [[500, 500], null],
  ] as const)('at %j finds %s', (p, id) => {
    expect(markAt(marks, [p[0], p[1]], 3, 2)?.id ?? null).toBe(id);
  });

  it('undoes and redoes whole steps; a drag or typing is one step', () => {
    const a = mark({ id: 'a' });
    let e = commit(startEdits(), [a]);
    const before = e.present;
    e = amend(e, [{ ...a, token: 'x' }]);
    e = amend(e, [{ ...a, token: 'xy' }]);
    e = settle(e, before);
    expect(e.past.map((p) => p.length)).toEqual([0, 1]);
    e = undo(e);
    expect(e.present[0].token).toBe('t');
    e = undo(e);
    expect(e.present).toEqual([]);
    expect(undo(e)).toBe(e);
    e = redo(redo(e));
    expect(e.present[0].token).toBe('xy');
    // A new step drops what could be redone.
    e = commit(undo(e), []);
    expect(e.future).toEqual([]);
  });
});

describe('zooming', () => {
  it.each([
    [1, 1, 1.5],
    [1, -1, 0.75],
    // A zoom fitted to the window lies between steps: the next step that way.
    [0.3, 1, 0.5],
    [0.3, -1, 0.25],
    // The ends hold.
    [4, 1, 4],
    [0.05, -1, 0.05],
  ] as const)('from %d one step %d is %d', (from, dir, to) => {
    expect(zoomStep(from, dir)).toBe(to);
  });
});
