import { describe, expect, it } from 'vitest';
import type { WorkflowNode } from '../runner/types';
import { wiredCard } from '../runner/testDocs';
import type { WorkflowDoc } from '../workflowDoc';
import { checkPlan, planContract, planSources } from './planDraft';

const planner = wiredCard<WorkflowNode>('P', 'planner', {
  image: [{ assetId: 'asset-1' }],
  text: [{ nodeId: 'up', portId: 'text' }],
});
planner.x = 100;
planner.y = 50;
const upstream = wiredCard<WorkflowNode>('up', 'text', {}, { textSource: 'text-up', prompt: '春季新品' });
const doc: WorkflowDoc = { schema_version: 1, nodes: [upstream, planner], runs: [] };
const sources = planSources(planner);

const good = {
  schemaVersion: 2,
  summary: '参考图配文案生成海报并描述',
  sourceUses: [
    { source: 'S1', use: '海报参考图' },
    { source: 'S2', use: '海报文案' },
  ],
  nodes: [
    {
      id: 'draw',
      kind: 'generation',
      prompt: '海报',
      ratio: '3:4',
      inputs: [
        { ref: 'S1', port: 'image' },
        { ref: 'S2', port: 'text' },
      ],
    },
    { id: 'look', kind: 'instruction', action: 'describe', inputs: [{ ref: 'draw', port: 'image' }] },
    { id: 'when', kind: 'trigger', inputs: [{ ref: 'draw', port: 'completion' }] },
    { id: 'again', kind: 'generation', prompt: '再来一版', inputs: [{ ref: 'when', port: 'signal' }] },
  ],
  outputs: [{ node: 'look', port: 'text', label: '描述' }],
};

const ids = () => {
  let i = 0;
  return () => `c${++i}`;
};
const check = (plan: unknown) =>
  checkPlan(typeof plan === 'string' ? plan : JSON.stringify(plan), sources, doc, planner, ids());
type Plan = typeof good & Record<string, unknown>;
const edit = (change: (p: Plan) => void) => {
  const p = structuredClone(good) as Plan;
  change(p);
  return p;
};

describe('planner drafts', () => {
  it('names each source of the card for the agent, by its port', () => {
    expect(sources.map((s) => [s.id, s.type, s.ref])).toEqual([
      ['S1', 'image', { assetId: 'asset-1' }],
      ['S2', 'text', { nodeId: 'up', portId: 'text' }],
    ]);
    expect(planContract(sources)).toContain('"id":"S1","type":"image"');
  });

  it('compiles a good plan into cards right of the planner, references into wires and triggers', () => {
    const v = check(good);
    if (!v.ok) throw new Error(v.error);
    const [draw, look, when, again] = v.nodes;
    expect(draw).toMatchObject({
      id: 'c1',
      kind: 'generation',
      prompt: '海报',
      ratio: '3:4',
      x: 100 + 344 + 40,
      y: 50,
      inputs: { image: [{ assetId: 'asset-1' }], text: [{ nodeId: 'up', portId: 'text' }] },
    });
    expect(look).toMatchObject({
      kind: 'instruction',
      action: 'describe',
      inputs: { image: [{ nodeId: 'c1', portId: 'image' }] },
    });
    expect(when).toMatchObject({ kind: 'trigger', inputs: { completion: [{ nodeId: 'c1', portId: 'image' }] } });
    expect(again.inputs).toEqual({ signal: [{ nodeId: 'c3', portId: 'signal' }] });
  });

  it.each([
    ['text that is no JSON', '{"schemaVersion":2,', '方案 text 不是有效的 JSON'],
    ['an array', '[]', '方案必须是 JSON 对象'],
    ['schemaVersion 1', edit((p) => (p.schemaVersion = 1)), '方案的 schemaVersion 必须是 2'],
    ['a blank summary', edit((p) => (p.summary = '  ')), '方案缺少 summary'],
    ['no sourceUses', edit((p) => delete (p as Record<string, unknown>).sourceUses), '方案缺少 sourceUses 数组'],
    [
      'an unknown source',
      edit((p) => p.sourceUses.push({ source: 'S9', use: 'x' })),
      'sourceUses 引用了不存在的来源 "S9"',
    ],
    ['a source without a use', edit((p) => (p.sourceUses[1].use = '')), '来源 S2 的用途 use 不能为空'],
    ['a source left unexplained', edit((p) => p.sourceUses.pop()), '来源 S2 没有在 sourceUses 中说明用途'],
    ['no nodes', edit((p) => (p.nodes = [])), 'nodes 须为 1–24 个节点'],
    ['a bad node id', edit((p) => (p.nodes[0].id = '1x')), '第 1 个节点的 id 无效'],
    ['a node id twice', edit((p) => (p.nodes[1].id = 'draw')), '节点 id draw 重复'],
    ['a node named like a source', edit((p) => (p.nodes[1].id = 'S1')), '节点 id S1 重复'],
    ['a planner node', edit((p) => (p.nodes[1].kind = 'planner')), '节点 look 的 kind "planner" 不受支持'],
    ['an unknown kind', edit((p) => (p.nodes[1].kind = 'video')), '节点 look 的 kind "video" 不受支持'],
    [
      'an unknown action',
      edit((p) => (p.nodes[1].action = 'paint')),
      '节点 look 的 action 须为 describe、reuse、layers 之一',
    ],
    ['a loop without a mode', edit((p) => (p.nodes[1].kind = 'loop')), '循环节点 look 的 loopMode 须为 rows 或 images'],
    ['a reference to nothing', edit((p) => (p.nodes[1].inputs[0].ref = 'ghost')), '节点 look 引用了不存在的 "ghost"'],
    ['a port the card lacks', edit((p) => (p.nodes[2].inputs[0].port = 'image')), '节点 when 没有输入端口 "image"'],
    [
      'a picture source on a text port',
      edit((p) => (p.nodes[0].inputs[1].ref = 'S1')),
      '来源 S1 是图片，不能接到节点 draw 的 text',
    ],
    [
      'a signal from a card that is no trigger',
      edit((p) => (p.nodes[3].inputs[0].ref = 'draw')),
      '节点 draw 不能接到节点 again 的 signal',
    ],
    [
      'a card wired to itself',
      edit((p) => (p.nodes[1].inputs[0].ref = 'look')),
      '节点 look 不能接到节点 look 的 image',
    ],
    [
      'a cycle',
      edit((p) => p.nodes[0].inputs.push({ ref: 'look', port: 'text' })),
      '方案编成的工作流无效：工作流包含循环',
    ],
    ['no outputs', edit((p) => (p.outputs = [])), 'outputs 须列出至少一份交付'],
    ['an output of an unknown node', edit((p) => (p.outputs[0].node = 'x')), '交付引用了不存在的节点 "x"'],
    ['an output port the card lacks', edit((p) => (p.outputs[0].port = 'signal')), '节点 look 没有输出端口 "signal"'],
  ])('refuses %s', (_, plan, error) => {
    expect(check(plan)).toEqual({ ok: false, error });
  });
});
