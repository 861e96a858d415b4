import { describe, expect, it } from 'vitest';
import { placeTemplate } from './canvasTemplate';
import { defaultFill, filledTemplate, templateFields, withSuffix, type TemplateFill } from './templateRun';

const GIF = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

const template = {
  format: 'quorvelle-workflow-template',
  schemaVersion: 2,
  id: 'tpl',
  revision: 1,
  name: '海报',
  description: '',
  plan: {
    summary: 's',
    nodes: [
      { id: 'draw', kind: 'generation', action: 'reuse', prompt: '画一张海报', ratio: '1:1' },
      { id: 'grade', kind: 'generation', action: 'reuse', prompt: '' },
    ],
    edges: [
      { from: 'words', output: 'text', to: 'draw', input: 'text' },
      { from: 'ref', output: 'image', to: 'draw', input: 'image' },
      { from: 'draw', output: 'image', to: 'grade', input: 'image' },
    ],
  },
  inputs: [
    { id: 'words', label: '主题', type: 'text', content: { text: '春天' } },
    { id: 'ref', label: '参考图', type: 'image', content: { images: [{ dataUrl: GIF }] } },
    { id: 'unused', label: '备用', type: 'text' },
  ],
  parameters: [
    { id: 'r', label: '比例', node: 'draw', field: 'ratio', defaultValue: '' },
    { id: 's', label: '风格', node: 'draw', field: 'suffix', defaultValue: '水彩' },
    { id: 's2', label: '收尾', node: 'grade', field: 'suffix', defaultValue: '高清' },
  ],
  outputs: [{ id: 'o', label: '结果', node: 'grade', port: 'image' }],
};

const ids = () => {
  let i = 0;
  return () => `id${++i}`;
};

const fill = (change: (f: TemplateFill) => void) => {
  const f = defaultFill(template);
  change(f);
  return f;
};

/** The cards the filled template inserts, by their plan ids (the first two cards made). */
function placed(f: TemplateFill) {
  const r = filledTemplate(template, f);
  if ('error' in r) throw new Error(r.error);
  const p = placeTemplate(r.doc, { x: 0, y: 0 }, ids());
  return { draw: p.nodes[0], grade: p.nodes[1], text: p.nodes[2], pictures: p.pictures };
}

describe('running a template', () => {
  it('asks for the inputs the plan reads and for each parameter', () => {
    expect(templateFields(template).map((f) => [f.id, f.kind, f.label])).toEqual([
      ['words', 'text', '主题'],
      ['ref', 'image', '参考图'],
      ['r', 'ratio', '比例'],
      ['s', 'suffix', '风格'],
      ['s2', 'suffix', '收尾'],
    ]);
    expect(defaultFill(template)).toEqual({
      texts: { words: '春天', unused: '' },
      images: { ref: [{ dataUrl: GIF, fileName: null }] },
      params: { r: '', s: '水彩', s2: '高清' },
    });
  });

  it.each([
    ['the defaults', () => {}, { prompt: '画一张海报 水彩', ratio: '1:1' }, '春天', [GIF], '高清'],
    [
      'filled values',
      (f: TemplateFill) => {
        f.texts.words = '夏日海滩';
        f.images.ref = [
          { dataUrl: PNG, fileName: 'a.png' },
          { dataUrl: GIF, fileName: 'b.gif' },
        ];
        f.params.r = '16:9';
        f.params.s = '油画';
        f.params.s2 = '';
      },
      { prompt: '画一张海报 油画', ratio: '16:9' },
      '夏日海滩',
      [PNG, GIF],
      '',
    ],
  ])(
    'inserts %s: ratio and suffix on their cards, texts and pictures on the ports',
    (_, change, draw, text, pics, grade) => {
      const p = placed(fill(change));
      expect(p.draw).toMatchObject(draw);
      expect(p.grade.prompt).toBe(grade);
      expect(p.grade.ratio).toBeUndefined();
      expect(p.text).toMatchObject({ kind: 'text', prompt: text });
      expect(p.pictures).toEqual(pics.map((dataUrl) => ({ nodeId: p.draw.id, port: 'image', dataUrl })));
    },
  );

  it.each([
    ['an image input without pictures', (f: TemplateFill) => (f.images.ref = []), '请为「参考图」选择图片'],
    ['a blank text input', (f: TemplateFill) => (f.texts.words = '  \n'), '请填写「主题」'],
  ])('refuses %s, naming it', (_, change, error) => {
    expect(filledTemplate(template, fill(change))).toEqual({ error });
  });

  it('leaves an input nothing reads, and the stored template, as they were', () => {
    const before = JSON.stringify(template);
    const r = filledTemplate(template, defaultFill(template));
    expect('doc' in r && r.doc.inputs).toContainEqual({
      id: 'unused',
      label: '备用',
      type: 'text',
      content: { text: '' },
    });
    expect(JSON.stringify(template)).toBe(before);
  });

  it.each([
    ['画猫', '水彩', '画猫 水彩'],
    ['画猫\n', '水彩', '画猫\n水彩'],
    ['', '水彩', '水彩'],
    ['画猫', '', '画猫'],
    ['画猫', '  ', '画猫'],
  ])('puts the suffix after the prompt: %j + %j', (prompt, suffix, out) => {
    expect(withSuffix(prompt, suffix)).toBe(out);
  });
});
