// The project's workflow document, drawn on the same surface as the canvas cards. A quick canvas
// has none until it is stored as a project; while a run goes on the document is read-only.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { uuid } from '../common/ids';
import { workflowEdges, workflowElements, type WorkflowElement } from '../workflow/board';
import {
  activeRun,
  newWorkflowNode,
  withNode,
  WORKFLOW_CARD,
  workflowSessionFor,
  type WorkflowDoc,
  type WorkflowSession,
} from '../workflow/workflowDoc';
import { runnerFor } from '../workflow/runner/service';
import type { CanvasEdge } from '../ipc/types';
import type { Elements, FlowElement } from './model';

/** What the surface draws: canvas cards and groups, and the workflow document's cards. */
export type SurfaceElement = FlowElement | WorkflowElement;

const NO_SUBSCRIPTION = () => () => {};

/** `canvas`: the canvas's own elements, drawn under the workflow's. */
export function useWorkflowOverlay(provisional: boolean, projectId: string, canvas: Elements) {
  const [workflow] = useState(() => (provisional ? null : workflowSessionFor(projectId)));
  const [lateWorkflow, setLateWorkflow] = useState<WorkflowSession | null>(null);
  const session = workflow ?? lateWorkflow;
  useEffect(() => {
    // The runner saves through this same session; a save under way is not overtaken by a re-read.
    if (!session || session.state.saving) return;
    void session.load().then(() => runnerFor(session.projectId).takeUp());
  }, [session]);
  const state = useSyncExternalStore(session?.subscribe ?? NO_SUBSCRIPTION, session?.get ?? (() => null));
  const doc = state?.doc ?? null;
  useEffect(() => {
    // A picture the canvas shows anew (a note's cell filled here, say) fires the triggers watching it.
    if (!session || !doc) return;
    const nodes = canvas.nodes.flatMap((e) => (e.type === 'frame' ? [] : [e.data.node]));
    const edges = canvas.edges.flatMap((e) => {
      const edge = (e.data as { edge?: CanvasEdge } | undefined)?.edge;
      return edge ? [edge] : [];
    });
    void runnerFor(session.projectId).canvasSeen({ nodes, edges });
  }, [session, doc, canvas.nodes, canvas.edges]);
  const readOnly = doc !== null && activeRun(doc) !== null;
  const [elements, setElements] = useState<WorkflowElement[]>([]);
  const [drawn, setDrawn] = useState<{ doc: WorkflowDoc | null; readOnly: boolean }>({
    doc: null,
    readOnly: false,
  });
  if (drawn.doc !== doc || drawn.readOnly !== readOnly) {
    // Redrawn when the document changes. Selection stays; a card being dragged keeps its place.
    setDrawn({ doc, readOnly });
    const held = new Map(elements.map((e) => [e.id, e]));
    setElements(
      (doc ? workflowElements(doc, readOnly) : []).map((e) => {
        const was = held.get(e.id);
        if (!was) return e;
        return { ...e, selected: was.selected, ...(was.dragging ? { position: was.position, dragging: true } : {}) };
      }),
    );
  }
  const edges = useMemo(() => (doc ? workflowEdges(doc) : []), [doc]);
  const edit = useCallback(
    (change: (doc: WorkflowDoc) => WorkflowDoc) => {
      if (!session || activeRun(session.state.doc)) return;
      void session.edit(change(session.state.doc));
    },
    [session],
  );
  const surfaceNodes = useMemo<SurfaceElement[]>(
    () => (elements.length > 0 ? [...canvas.nodes, ...elements] : canvas.nodes),
    [canvas.nodes, elements],
  );
  const surfaceEdges = useMemo(
    () => (edges.length > 0 ? [...canvas.edges, ...edges] : canvas.edges),
    [canvas.edges, edges],
  );
  /** The quick canvas was stored as a project: its document can be read and edited now. */
  const start = useCallback(() => setLateWorkflow(workflowSessionFor(projectId)), [projectId]);
  /** A new workflow card centred on `centre`; answers the card as made, or null while a run holds the document. */
  const addCard = (centre: { x: number; y: number }) => {
    if (!session || activeRun(session.state.doc)) return null;
    const at = {
      x: Math.round(centre.x - WORKFLOW_CARD.width / 2),
      y: Math.round(centre.y - WORKFLOW_CARD.height / 2),
    };
    const id = uuid();
    const node = { ...newWorkflowNode(id, at), id };
    edit((d) => withNode(d, node));
    return node;
  };

  return { session, state, doc, readOnly, setElements, surfaceNodes, surfaceEdges, edit, start, addCard };
}

export type WorkflowOverlay = ReturnType<typeof useWorkflowOverlay>;
