// What the canvas's keys and view buttons do over the whole surface: fit the view, select all,
// remove the selection, undo and redo; and adding a workflow card. Workflow cards share the
// surface, so each of these takes them in.
import { useReactFlow } from '@xyflow/react';
import { workflowRects } from '../workflow/board';
import { WORKFLOW_CARD } from '../workflow/workflowDoc';
import type { CardEdits } from './useCardEdits';
import { useCanvasKeys } from './useCanvasKeys';
import type { CanvasRecords } from './useCanvasRecords';
import { isCanvasCard, type CanvasViewState } from './useCanvasView';
import type { History } from './useHistory';
import type { usePersonSteps } from './usePersonSteps';
import type { SurfaceElement, WorkflowOverlay } from './useWorkflowOverlay';

export function useCanvasCommands(args: {
  records: Pick<CanvasRecords, 'snap' | 'setEl'>;
  view: Pick<CanvasViewState, 'mode' | 'fitAll' | 'fitSelection' | 'reveal'>;
  workflow: Pick<WorkflowOverlay, 'doc' | 'addCard' | 'setElements' | 'edit'>;
  edits: Pick<CardEdits, 'sendLayout' | 'sendGroup' | 'remove'>;
  history: Pick<History, 'undo' | 'redo' | 'workflowAdded'>;
  steps: Pick<ReturnType<typeof usePersonSteps>, 'removeByPerson' | 'placeNew'>;
  closeMenu: () => void;
}) {
  const { records, view, workflow, edits, history, steps } = args;
  const flow = useReactFlow<SurfaceElement>();
  const selectedIds = () =>
    flow
      .getNodes()
      .filter((x) => x.selected)
      .map((x) => x.id);
  const fitAll = () => view.fitAll(workflowRects(workflow.doc));
  const fitSelection = () => {
    const ids = selectedIds();
    view.fitSelection(ids, workflowRects(workflow.doc, new Set(ids)));
  };
  const addWorkflowCard = () => {
    const at = steps.placeNew(WORKFLOW_CARD);
    const made = workflow.addCard({ x: at.x + WORKFLOW_CARD.width / 2, y: at.y + WORKFLOW_CARD.height / 2 });
    if (made) history.workflowAdded(made);
    if (!at.inView) view.reveal({ ...at, ...WORKFLOW_CARD });
  };
  const historySenders = {
    sendLayout: edits.sendLayout,
    sendGroup: edits.sendGroup,
    remove: edits.remove,
    editWorkflow: workflow.edit,
  };
  useCanvasKeys(
    {
      closeMenu: args.closeMenu,
      removeSelected: () => {
        const ids = new Set(selectedIds());
        void steps.removeByPerson(records.snap.nodes.filter((n) => ids.has(n.id) && n.hiddenAt === null));
      },
      selectAll: () => {
        records.setEl((e) => ({
          ...e,
          nodes: e.nodes.map((x) => (x.selected !== isCanvasCard(x) ? { ...x, selected: isCanvasCard(x) } : x)),
        }));
        workflow.setElements((es) => es.map((x) => (x.selected ? x : { ...x, selected: true })));
      },
      undo: () => history.undo(historySenders),
      redo: () => history.redo(historySenders),
      fitAll,
      fitSelection,
    },
    view.mode === 'canvas',
  );
  return { selectedIds, fitAll, fitSelection, addWorkflowCard };
}
