import { describe, expect, it } from 'vitest';
import { newWorkflowNode, type WorkflowDoc } from '../workflow/workflowDoc';
import { placeTemplate, templateOfSelection } from './canvasTemplate';

const GIF = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';

const template = {
  format: 'quorvelle-workflow-template',
  schemaVersion: 4,
  id: 'tpl',
  revision: 2,
  name: '海报',
  description: '',
  plan: {
    summary: 's',
    nodes: [
      { id: 'a', kind: 'generation', action: 'reuse', prompt: '画一张海报' },
      { id: 'b', kind: 'loop', loopMode: 'rows', loopStartItem: 1 },
      { id: 'c', kind: 'generation', action: 'bogus' },
    ],
    edges: [
      { from: 'words', output: 'text', to: 'a', input: 'text' },
      { from: 'pics', output: 'image', to: 'a', input: 'image' },
      { from: 'a', output: 'image', to: 'c', input: 'image' },
      { from: 'b', output: 'iteration', to: 'a', input: 'text' },
    ],
  },
  inputs: [
    { id: 'words', label: '文字', type: 'text', content: { text: '春天' } },
    { id: 'pics', label: '图', type: 'image', content: { images: [{ dataUrl: GIF }, { dataUrl: GIF }] } },
  ],
  parameters: [{ id: 'r', label: '比例', node: 'c', field: 'ratio', defaultValue: '16:9' }],
  outputs: [{ id: 'o', label: '结果', node: 'c', port: 'image' }],
  layout: [
    { id: 'L1', node: 'a', x: -100, y: 50, width: 1, height: 1, enclosed: false },
    { id: 'L2', node: 'c', x: 400, y: 50, width: 1, height: 1, enclosed: false },
    { id: 'L3', type: 'text', inputs: ['words'], x: -500, y: -20, width: 1, height: 1, enclosed: false },
  ],
};

const ids = () => {
  let i = 0;
  return () => `id${++i}`;
};

describe('placing a template on the canvas', () => {
  const placed = placeTemplate(template, { x: 1000, y: 2000 }, ids());
  const byId = new Map(placed.nodes.map((n) => [n.id, n]));

  it('lays the steps out from the layout, moved so that its top-left corner is the spot', () => {
    // The layout's left-most item (the text input at -500, -20) lands on the spot.
    expect(byId.get('id1')).toMatchObject({
      x: 1400,
      y: 2070,
      kind: 'generation',
      action: 'reuse',
      prompt: '画一张海报',
    });
    expect(byId.get('id3')).toMatchObject({ x: 1900, y: 2070, ratio: '16:9' });
    expect(byId.get('id4')).toMatchObject({ kind: 'text', textSource: 'text-id4', prompt: '春天', x: 1000, y: 2000 });
    // A step the layout does not place stands in the row from the spot.
    expect(byId.get('id2')).toMatchObject({ kind: 'loop', loopMode: 'rows', x: 1000, y: 2000 });
  });

  it('keeps what the canvas can run and leaves out what it cannot', () => {
    // An action the document refuses becomes describe; the loop's iteration edge is not drawn.
    expect(byId.get('id3')!.action).toBe('describe');
    expect(byId.get('id1')!.inputs).toEqual({ text: [{ nodeId: 'id4', portId: 'text' }] });
    expect(byId.get('id3')!.inputs).toEqual({ image: [{ nodeId: 'id1', portId: 'image' }] });
    expect(placed.pictures).toEqual([
      { nodeId: 'id1', port: 'image', dataUrl: GIF },
      { nodeId: 'id1', port: 'image', dataUrl: GIF },
    ]);
  });

  it('places a template without layout in a row', () => {
    const bare = placeTemplate(
      { ...template, layout: undefined, plan: { ...template.plan, edges: [] } },
      { x: 0, y: 0 },
      ids(),
    );
    expect(bare.nodes.map((n) => [n.x, n.y])).toEqual([
      [0, 0],
      [384, 0],
      [768, 0],
    ]);
  });
});

describe('a template of the selected cards', () => {
  const node = (id: string, kind: string, x: number, extra: Record<string, unknown> = {}) => ({
    ...newWorkflowNode(id, { x, y: 100 }),
    kind,
    ...extra,
  });
  const doc: WorkflowDoc = {
    schema_version: 1,
    nodes: [
      node('u-1', 'generation', 300, { prompt: '海报' }),
      node('u-2', 'generation', 800, { inputs: { image: [{ nodeId: 'u-1', portId: 'image' }, { assetId: 'x' }] } }),
      node('u-3', 'planner', 1200),
      node('u-4', 'loop', 1600, { loopMode: 'rows', loopStartItem: 2 }),
    ],
  };

  it('turns the chosen steps into plan nodes with their wiring, layout and outputs', () => {
    const t = templateOfSelection(doc, new Set(['u-1', 'u-2', 'note-1']), '流程', 'tpl-1')!;
    expect(t).toMatchObject({ schemaVersion: 3, id: 'tpl-1', revision: 0, name: '流程', inputs: [], parameters: [] });
    expect(t.plan).toEqual({
      summary: '流程',
      nodes: [
        { id: 'n1', kind: 'generation', action: 'describe', prompt: '海报' },
        { id: 'n2', kind: 'generation', action: 'describe' },
      ],
      edges: [{ from: 'n1', output: 'image', to: 'n2', input: 'image' }],
    });
    expect(t.outputs).toEqual([{ id: 'out1', label: '输出 1', node: 'n2', port: 'image' }]);
    expect(t.layout).toEqual([
      { id: 'L1', node: 'n1', x: 0, y: 0, width: 344, height: 400, enclosed: true },
      { id: 'L2', node: 'n2', x: 500, y: 0, width: 344, height: 400, enclosed: true },
    ]);
  });

  it('uses schema 4 for a loop', () => {
    const t = templateOfSelection(doc, new Set(['u-1', 'u-4']), '流程', 'tpl-1')!;
    expect(t.schemaVersion).toBe(4);
    expect((t.plan as { nodes: unknown[] }).nodes[1]).toEqual({
      id: 'n2',
      kind: 'loop',
      action: 'describe',
      loopMode: 'rows',
      loopStartItem: 2,
    });
  });

  it.each([
    ['one step', ['u-1']],
    ['a planner, which templates do not know', ['u-1', 'u-3']],
    ['only canvas cards', ['note-1', 'note-2']],
  ])('makes none of %s', (_, members) => {
    expect(templateOfSelection(doc, new Set(members), '流程', 'tpl-1')).toBeNull();
  });
});
