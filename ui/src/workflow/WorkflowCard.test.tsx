import { ReactFlowProvider } from '@xyflow/react';
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import { CanvasContext, type CanvasContextValue } from '../cards/context';
import { ASSET_DRAG_TYPE } from '../cards/layout';
import type { WorkflowNode } from './board';
import { WorkflowCard } from './WorkflowCard';
import { WorkflowEditContext } from './editContext';
import { asDoc, newWorkflowNode, type WorkflowDoc } from './workflowDoc';

/** Renders one card of `doc` and returns the document after the card's edits. */
function renderCard(node: WorkflowNode, readOnly = false) {
  installTestBackend();
  let doc: WorkflowDoc = asDoc({ nodes: [node] });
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
  const props = { id: `wf:${String(node.id)}`, data: { node, readOnly }, selected: false } as unknown as Parameters<
    typeof WorkflowCard
  >[0];
  render(
    <ReactFlowProvider>
      <CanvasContext.Provider value={value}>
        <WorkflowEditContext.Provider value={(change) => void (doc = change(doc))}>
          <WorkflowCard {...props} />
        </WorkflowEditContext.Provider>
      </CanvasContext.Provider>
    </ReactFlowProvider>,
  );
  return () => doc.nodes[0];
}

const picture = (id: string) => ({
  dataTransfer: {
    types: [ASSET_DRAG_TYPE],
    getData: (t: string) => (t === ASSET_DRAG_TYPE ? JSON.stringify({ id, name: id, width: 1, height: 1 }) : ''),
  },
});

describe('a workflow card on the canvas', () => {
  const video = { ...newWorkflowNode('v', { x: 0, y: 0 }), kind: 'comfy-video' };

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
