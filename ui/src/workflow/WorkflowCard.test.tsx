import { ReactFlowProvider } from '@xyflow/react';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import { CanvasContext, type CanvasContextValue } from '../cards/context';
import { ASSET_DRAG_TYPE } from '../cards/layout';
import { workflowElements, type WorkflowNode } from './board';
import { WorkflowCard } from './WorkflowCard';
import { WorkflowEditContext } from './editContext';
import { asDoc, newWorkflowNode, type WorkflowDoc } from './workflowDoc';
import { CARD_IN_RUN_DELETE, CARD_IN_RUN_KIND } from './runner/prune';
import { checkWorkflowDocument } from './runner/validate';
import { notices } from '../common/notices';

/** Renders the first card of a document (`extra` adds to it) and returns that card after its edits. */
function renderCard(node: WorkflowNode, readOnly = false, extra: Record<string, unknown> = {}, held = false) {
  installTestBackend();
  let doc: WorkflowDoc = asDoc({ nodes: [node], ...extra });
  const value: CanvasContextValue = {
    assets: new Map(),
    actions: {
      resized: () => {},
      menu: () => {},
      saveNote: () => {},
      renameGroup: () => {},
    },
    showNames: true,
    generation: 0,
  };
  const props = {
    id: `wf:${String(node.id)}`,
    data: { node, readOnly, held },
    selected: false,
  } as unknown as Parameters<typeof WorkflowCard>[0];
  render(
    <ReactFlowProvider>
      <CanvasContext.Provider value={value}>
        <WorkflowEditContext.Provider value={(change) => void (doc = change(doc))}>
          <WorkflowCard {...props} />
        </WorkflowEditContext.Provider>
      </CanvasContext.Provider>
    </ReactFlowProvider>,
  );
  return Object.assign(() => doc.nodes[0], { doc: () => doc });
}

const picture = (id: string) => ({
  dataTransfer: {
    types: [ASSET_DRAG_TYPE],
    getData: (t: string) => (t === ASSET_DRAG_TYPE ? JSON.stringify({ id, name: id, width: 1, height: 1 }) : ''),
  },
});

const video = { ...newWorkflowNode('v', { x: 0, y: 0 }), kind: 'comfy-video' };

describe('a workflow card on the canvas', () => {
  it('puts a dropped picture on the image port it lands on, or on the first one when dropped on the card', () => {
    const after = renderCard(video);
    fireEvent.drop(screen.getByTestId('workflow-port-first-frame'), picture('a1'));
    fireEvent.drop(screen.getByTestId('workflow-card'), picture('a2'));
    // A text port takes no picture: the drop goes on to the card's first image port.
    fireEvent.drop(screen.getByTestId('workflow-port-text'), picture('a3'));
    expect(after().inputs).toEqual({
      'first-frame': [{ assetId: 'a1' }],
      image: [{ assetId: 'a2' }, { assetId: 'a3' }],
    });
  });

  it('edits prompt, provider and kind in place', () => {
    const after = renderCard(video);
    fireEvent.change(screen.getByRole('textbox', { name: '提示词' }), { target: { value: '<b>海</b>' } });
    expect(after().prompt).toBe('<b>海</b>');
    fireEvent.change(screen.getByRole('textbox', { name: '服务' }), { target: { value: '本地' } });
    expect(after().provider).toBe('本地');
    fireEvent.change(screen.getByRole('combobox', { name: '卡片类型' }), { target: { value: 'trigger' } });
    expect(after()).toMatchObject({ kind: 'trigger', inputs: {} });
  });

  it('changes nothing while a run holds the document', () => {
    const after = renderCard(video, true);
    fireEvent.drop(screen.getByTestId('workflow-port-image'), picture('a1'));
    expect(after().inputs).toEqual({});
    expect(screen.getByRole<HTMLTextAreaElement>('textbox', { name: '提示词' }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '删除工作流卡片' }).disabled).toBe(true);
  });
});

describe('deleting a workflow card or changing its kind', () => {
  const gen = (id: string, inputs: Record<string, unknown> = {}) => ({
    ...newWorkflowNode(id, { x: 0, y: 0 }),
    inputs,
  });
  const finished = (id: string, order: string[]) => ({
    id,
    threadId: 'th',
    status: 'done',
    order,
    steps: Object.fromEntries(order.map((n) => [n, { status: 'done' }])),
  });

  it('takes the card out of every finished run, so that the document stays storable', () => {
    const after = renderCard(gen('a'), false, {
      nodes: [gen('a'), gen('b')],
      runs: [finished('both', ['a', 'b']), finished('only', ['a'])],
    });
    fireEvent.click(screen.getByRole('button', { name: '删除工作流卡片' }));
    const doc = after.doc();
    expect(doc.nodes.map((n) => n.id)).toEqual(['b']);
    expect(doc.runs).toEqual([finished('both', ['b']), finished('only', [])]);
    expect(checkWorkflowDocument(doc).ok).toBe(true);
  });

  it('says why a card held by a run stays, and keeps the document as it was', () => {
    // The run took the card after it was drawn: the controls were still open.
    const extra = { runs: [{ id: 'r', threadId: 'th', status: 'running', order: ['v'], steps: {} }] };
    const after = renderCard(video, false, extra);
    const before = after.doc();
    notices.set([]);
    fireEvent.click(screen.getByRole('button', { name: '删除工作流卡片' }));
    fireEvent.change(screen.getByRole('combobox', { name: '卡片类型' }), { target: { value: 'trigger' } });
    expect(after.doc()).toBe(before);
    expect(notices.get().map((n) => n.text)).toEqual([CARD_IN_RUN_DELETE, CARD_IN_RUN_KIND]);
  });

  it('names the refusal on the closed controls of a card a run holds', () => {
    renderCard(video, true, {}, true);
    expect(screen.getByRole('button', { name: '删除工作流卡片' }).title).toBe(CARD_IN_RUN_DELETE);
    expect(screen.getByRole('combobox', { name: '卡片类型' }).title).toBe(CARD_IN_RUN_KIND);
  });
});

describe('a loop card', () => {
  const gen = (id: string, inputs: Record<string, unknown> = {}) => ({
    ...newWorkflowNode(id, { x: 0, y: 0 }),
    inputs,
  });
  const loop = {
    ...newWorkflowNode('L', { x: 0, y: 0 }),
    kind: 'loop',
    inputs: { image: [{ assetId: 'A1' }], signal: [] },
  };
  // u feeds the loop; a runs once per item and b after it; c stands apart.
  const nodes = [
    loop,
    gen('u'),
    gen('a', { image: [{ nodeId: 'L', portId: 'image' }] }),
    gen('b', { text: [{ nodeId: 'a', portId: 'text' }] }),
    gen('c'),
  ];

  /** The loop card drawn as the surface draws it, with its name, body and candidates. */
  function renderLoop(docNodes: WorkflowNode[]) {
    installTestBackend();
    let doc: WorkflowDoc = asDoc({ nodes: docNodes });
    const el = workflowElements(doc, false)[0];
    const value = {
      assets: new Map(),
      actions: { resized: () => {}, menu: () => {}, saveNote: () => {}, renameGroup: () => {} },
      showNames: true,
      generation: 0,
    } as CanvasContextValue;
    render(
      <ReactFlowProvider>
        <CanvasContext.Provider value={value}>
          <WorkflowEditContext.Provider value={(change) => void (doc = change(doc))}>
            <WorkflowCard
              {...({ id: el.id, data: el.data, selected: false } as unknown as Parameters<typeof WorkflowCard>[0])}
            />
          </WorkflowEditContext.Provider>
        </CanvasContext.Provider>
      </ReactFlowProvider>,
    );
    return () => doc;
  }

  it('sets what it goes through and where it starts, keeping the document storable', () => {
    const doc = renderLoop(nodes);
    expect(screen.getByTestId('workflow-card-name').textContent).toBe('循环 1');
    fireEvent.change(screen.getByRole('combobox', { name: '循环项' }), { target: { value: 'rows' } });
    // Pictures do not go into a loop over text rows: that port goes with the mode.
    expect(doc().nodes[0]).toMatchObject({ loopMode: 'rows', inputs: { signal: [] } });
    expect(doc().nodes[0].inputs).not.toHaveProperty('image');
    const start = screen.getByRole('spinbutton', { name: '从第几项开始' });
    for (const [typed, stored] of [
      ['3', 3],
      ['100', 100],
      ['0', undefined],
      ['101', undefined],
      ['2.5', undefined],
      ['', undefined],
    ] as const) {
      fireEvent.change(start, { target: { value: typed } });
      fireEvent.blur(start);
      expect([typed, doc().nodes[0].loopStartItem]).toEqual([typed, stored]);
      expect(checkWorkflowDocument(doc()).ok).toBe(true);
    }
  });

  it('lists the cards it runs per item and wires more in or out', () => {
    const doc = renderLoop(
      [nodes[0], gen('u'), nodes[2], nodes[3], gen('c')].map((n, i) =>
        i === 0 ? { ...n, inputs: { image: [{ nodeId: 'u', portId: 'image' }], signal: [] } } : n,
      ),
    );
    const body = screen.getByTestId('workflow-loop-body');
    expect(
      within(body)
        .getAllByTestId('workflow-loop-card')
        .map((e) => e.textContent),
    ).toEqual(['生成 2×', '生成 3']);
    // Neither the card feeding it (a cycle) nor those already in it can be picked.
    const pick = screen.getByRole('combobox', { name: '加入循环' });
    expect(
      within(pick)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['加入循环的卡片…', '生成 4']);
    fireEvent.change(pick, { target: { value: 'c' } });
    expect(doc().nodes[4].inputs).toEqual({ image: [{ nodeId: 'L', portId: 'image' }] });
    fireEvent.click(screen.getByRole('button', { name: '移出循环：生成 2' }));
    expect(doc().nodes[2].inputs).toEqual({ image: [] });
    expect(checkWorkflowDocument(doc()).ok).toBe(true);
  });
});
