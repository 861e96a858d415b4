import { describe, expect, it } from 'vitest';
import {
  elementIdOf,
  inputLabel,
  inputPortsOf,
  outputPortsOf,
  wireAllowed,
  withKind,
  withoutInput,
  withoutTextTarget,
  withPosition,
  withTextTarget,
  workflowAssetIds,
  workflowEdges,
  workflowElements,
  type WorkflowNode,
} from './board';
import { asDoc, newWorkflowNode, withImageInput, withWire } from './workflowDoc';

const node = (id: string, over: WorkflowNode = {}): WorkflowNode => ({
  ...newWorkflowNode(id, { x: 0, y: 0 }),
  ...over,
});
const textSource = (id: string) => withKind(node(id), 'text');
const writer = (id: string) => ({
  ...node(id, { kind: 'text', textTarget: { nodeId: 'note', cellId: 'c1' } }),
  inputs: { text: [] },
});

describe('workflow ports by kind', () => {
  it.each<[string, WorkflowNode, string[], string[]]>([
    ['generation', node('g'), ['image', 'text', 'visual-profile', 'signal'], ['image', 'text']],
    [
      'comfy-video',
      node('v', { kind: 'comfy-video' }),
      ['image', 'first-frame', 'last-frame', 'text', 'visual-profile', 'signal'],
      ['image', 'text'],
    ],
    ['trigger', node('t', { kind: 'trigger' }), ['completion'], ['signal']],
    ['planner (nothing may refer to it)', node('p', { kind: 'planner' }), ['image', 'text'], []],
    ['loop over images', node('l', { kind: 'loop' }), ['image', 'signal'], ['image', 'text']],
    ['loop over rows', node('l', { kind: 'loop', loopMode: 'rows' }), ['text', 'signal'], ['image', 'text']],
    ['text source', textSource('s'), ['signal'], ['cells', 'text']],
    ['text writer', writer('w'), ['text'], ['cells', 'text']],
    ['text writer of pictures', { ...writer('w'), inputs: { image: [] } }, ['image'], ['cells', 'text']],
    [
      'visual profile',
      node('vp', { kind: 'visual-profile' }),
      ['image', 'text', 'visual-profile', 'signal'],
      ['visual-profile'],
    ],
  ])('%s', (_name, n, ins, outs) => {
    expect(inputPortsOf(n)).toEqual(ins);
    expect(outputPortsOf(n)).toEqual(outs);
  });
});

describe('which wires the board offers', () => {
  const gen = node('g');
  const other = node('h');
  const trigger = node('t', { kind: 'trigger' });
  const planner = node('p', { kind: 'planner' });
  const video = node('v', { kind: 'comfy-video' });
  const source = textSource('s');
  it.each<[string, WorkflowNode, string, WorkflowNode, string, boolean]>([
    ['text into text', gen, 'text', other, 'text', true],
    ['image into image', gen, 'image', other, 'image', true],
    ['image into a first frame', gen, 'image', video, 'first-frame', true],
    ['text into an image port', gen, 'text', other, 'image', false],
    ['image into the text port', gen, 'image', other, 'text', false],
    ['a card into itself', gen, 'text', gen, 'text', false],
    ['a port the target kind lacks', gen, 'image', other, 'first-frame', false],
    ['a trigger signal into a signal port', trigger, 'signal', gen, 'signal', true],
    ['a trigger signal into a text port', trigger, 'signal', gen, 'text', false],
    ['text into a signal port', gen, 'text', other, 'signal', false],
    ['a finished card into a trigger', gen, 'image', trigger, 'completion', true],
    ['a text source into a trigger', source, 'text', trigger, 'completion', false],
    ['anything out of the planner', planner, 'text', gen, 'text', false],
    ['text into the planner', gen, 'text', planner, 'text', true],
    ['a text source into text', source, 'text', gen, 'text', true],
    ['the note port into a card', writer('w'), 'cells', gen, 'text', false],
  ])('%s', (_name, from, out, to, port, allowed) => {
    expect(wireAllowed(from, out, to, port)).toBe(allowed);
  });
});

describe('workflow card edits', () => {
  it('a card changed to another kind keeps only the inputs that kind may have', () => {
    const g = node('g', { inputs: { image: [{ assetId: 'a' }], text: [{ nodeId: 'x', portId: 'text' }], signal: [] } });
    expect(withKind(g, 'trigger').inputs).toEqual({});
    expect(withKind(g, 'loop').inputs).toEqual({ image: [{ assetId: 'a' }], signal: [] });
    const planner = withKind(g, 'planner');
    expect(planner).toMatchObject({ trigger: false, outputPorts: [], outputs: {} });
    expect(planner.inputs).toEqual({ image: [{ assetId: 'a' }], text: [{ nodeId: 'x', portId: 'text' }] });
  });

  it('a new text card supplies text under a name of its own, and leaves that behind as another kind', () => {
    const s = withKind(node('n1'), 'text');
    expect(s.textSource).toBe('text-n1');
    expect(s).not.toHaveProperty('textTarget');
    expect(withKind(node('n2'), 'text').textSource).not.toBe(s.textSource);
    expect(withKind(s, 'generation')).not.toHaveProperty('textSource');
  });

  it('wiring a text card into a note cell makes it that cell’s writer with one input port, and unwiring undoes it', () => {
    const d0 = asDoc({ nodes: [{ ...textSource('s'), inputs: { signal: [{ nodeId: 't', portId: 'signal' }] } }] });
    const d1 = withTextTarget(d0, 's', 'note-1', 'cell-0-1');
    expect(d1.nodes[0]).toMatchObject({ textTarget: { nodeId: 'note-1', cellId: 'cell-0-1' }, inputs: { text: [] } });
    expect(d1.nodes[0]).not.toHaveProperty('textSource');
    // Another cell replaces the first; the input port stays.
    const d2 = withTextTarget(d1, 's', 'note-1', 'c2');
    expect(d2.nodes[0].textTarget).toEqual({ nodeId: 'note-1', cellId: 'c2' });
    const back = withoutTextTarget(d2, 's').nodes[0];
    expect(back).not.toHaveProperty('textTarget');
    expect(back).toMatchObject({ textSource: 'text-s', inputs: {} });
    // Only text cards write into notes.
    const g = asDoc({ nodes: [node('g')] });
    expect(withTextTarget(g, 'g', 'note-1', 'c')).toBe(g);
  });

  it('takes out one entry of a port, and moves only the cards dragged', () => {
    const d = withImageInput(withImageInput(asDoc({ nodes: [node('a'), node('b')] }), 'a', 'x'), 'a', 'y');
    expect(withoutInput(d, 'a', 'image', 0).nodes[0].inputs).toEqual({ image: [{ assetId: 'y' }] });
    const moved = withPosition(d, new Map([['b', { x: 5, y: 7 }]]));
    expect(moved.nodes.map((n) => [n.x, n.y])).toEqual([
      [0, 0],
      [5, 7],
    ]);
    expect(workflowAssetIds(d)).toEqual(['x', 'y']);
  });
});

describe('the document drawn on the surface', () => {
  it('gives each card its size, place, ports up front, and locks them while a run is active', () => {
    const [el] = workflowElements(asDoc({ nodes: [node('a', { x: 10, y: 20, kind: 'trigger' })] }), true);
    expect(el).toMatchObject({
      id: elementIdOf('a'),
      type: 'workflow',
      position: { x: 10, y: 20 },
      width: 344,
      height: 400,
      draggable: false,
    });
    expect(el.handles?.map((h) => [h.id, h.type])).toEqual([
      ['completion', 'target'],
      ['signal', 'source'],
    ]);
  });

  it('draws node references and note targets as links, and leaves pictures, cells and dangling ids on the cards', () => {
    let d = asDoc({ nodes: [node('a'), node('b'), { ...writer('w') }] });
    d = withWire(d, 'a', 'text', 'b', 'text');
    d = withImageInput(d, 'b', 'asset-1');
    d = withWire(d, 'gone', 'text', 'b', 'text');
    d.nodes[1] = {
      ...d.nodes[1],
      inputs: { ...(d.nodes[1].inputs as object), image: [{ canvasNodeId: 'n', cellId: '*' }] },
    };
    expect(workflowEdges(d).map((e) => [e.source, e.sourceHandle, e.target, e.targetHandle, e.data?.wire])).toEqual([
      ['wf:a', 'text', 'wf:b', 'text', { kind: 'input', to: 'b', port: 'text', index: 0 }],
      ['wf:w', 'cells', 'note', 'cells', { kind: 'target', to: 'w', port: 'cells', index: 0 }],
    ]);
  });
});

describe('the label of an entry not drawn as a link', () => {
  it.each([
    [{ assetId: 'A' }, 'image', { text: '图片', assetId: 'A' }],
    [{ groupId: 'G', assetIds: ['A', 'B'] }, 'image', { text: '分组（2 张）', assetId: null }],
    [{ canvasNodeId: 'note', cellId: '*text' }, 'text', { text: '整张便签', assetId: null }],
    [{ canvasNodeId: 'note', cellId: 'c1' }, 'text', { text: '便签单元格', assetId: null }],
    // A trigger's canvas entry watches a card for pictures; it is no note cell.
    [{ canvasNodeId: 'gen-prompt:j:t:0', cellId: 'image' }, 'completion', { text: '画布卡片的新图片', assetId: null }],
  ])('%o in %s', (ref, port, label) => {
    expect(inputLabel(ref, port)).toEqual(label);
  });
});
