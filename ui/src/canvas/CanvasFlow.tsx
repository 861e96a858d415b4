// The canvas surface itself: cards, links, groups and workflow cards, with the zoom controls.
import {
  Background,
  ControlButton,
  Controls,
  ReactFlow,
  useViewportStore,
  type Edge,
  type NodeChangeset,
} from '@xyflow/react';
import { useCallback } from 'react';
import { LIGHT_BELOW_ZOOM, NODE_TYPES } from './cards';
import { isMeasurementOnly, type Elements } from './model';
import type { CardEdits } from './useCardEdits';
import type { CanvasViewState } from './useCanvasView';
import type { useLinks } from './useLinks';
import type { SurfaceElement, WorkflowOverlay } from './useWorkflowOverlay';
import { MAX_ZOOM, MIN_ZOOM } from './viewSaver';

const NO_LINKS: Edge[] = [];

export function CanvasFlow(props: {
  /** The canvas's own elements, as last drawn from its records. */
  el: Elements;
  workflow: Pick<WorkflowOverlay, 'surfaceNodes' | 'surfaceEdges'>;
  links: ReturnType<typeof useLinks>;
  edits: Pick<CardEdits, 'onNodesChange' | 'onDragStart' | 'onDragStop'>;
  view: Pick<CanvasViewState, 'selectionChanged' | 'moved' | 'initialViewport'>;
  onInit: () => void;
  onFitAll: () => void;
  onFitSelection: () => void;
}) {
  const { el, workflow, links, edits, view } = props;
  // Where cards no longer draw in full, a link's stroke is under a third of a pixel: links are left
  // out there rather than laid out and painted again at every step of a zoom.
  const linksShown = useViewportStore((s) => s.transform[2] >= LIGHT_BELOW_ZOOM);

  const { onNodesChange } = edits;
  const nodesChanged = useCallback(
    (changes: NodeChangeset<SurfaceElement>) => {
      for (const c of [...changes]) if (isMeasurementOnly(c, el)) changes.remove(c);
      if (!changes.isEmpty()) onNodesChange(changes);
    },
    [onNodesChange, el],
  );

  return (
    <ReactFlow<SurfaceElement>
      nodes={workflow.surfaceNodes}
      edges={linksShown ? workflow.surfaceEdges : NO_LINKS}
      isValidConnection={links.isValidConnection}
      onInit={props.onInit}
      nodeTypes={NODE_TYPES}
      onNodesChange={nodesChanged}
      onNodeDragStart={edits.onDragStart}
      onNodeDragStop={edits.onDragStop}
      onConnect={links.onConnect}
      onEdgeContextMenu={links.onEdgeMenu}
      onSelectionChange={({ nodes }) => view.selectionChanged(nodes)}
      onMove={(e, v) => view.moved(v, e !== null)}
      defaultViewport={view.initialViewport}
      minZoom={MIN_ZOOM}
      maxZoom={MAX_ZOOM}
      onlyRenderVisibleElements
      multiSelectionKeyCode={['Shift', 'Control', 'Meta']}
      deleteKeyCode={null}
      proOptions={{ hideAttribution: true }}
      fitView={false}
    >
      <Background gap={24} />
      <Controls showInteractive={false} showFitView={false}>
        <ControlButton
          onClick={props.onFitAll}
          title="显示全部卡片 (Shift+1)"
          aria-label="Fit View"
          data-testid="fit-all"
        >
          ⤢
        </ControlButton>
        <ControlButton
          onClick={props.onFitSelection}
          title="缩放到所选卡片 (Shift+2)"
          aria-label="缩放到所选卡片"
          data-testid="fit-selection"
        >
          ⊡
        </ControlButton>
      </Controls>
    </ReactFlow>
  );
}
