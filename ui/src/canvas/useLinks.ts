// Links drawn between cards: a canvas link is a record of its own, kinds offered by the two cards
// and the focused thread; a wire between workflow cards, or into a note's cell, lives in the
// workflow document.
import type { Connection, Edge } from '@xyflow/react';
import { useCallback, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { parsePayload } from '../common/payload';
import { edgeCreate, edgeDelete } from '../ipc/commands';
import type { CanvasEdgeKind } from '../ipc/types';
import {
  CELLS_PORT,
  isWorkflowElement,
  nodeIdOf,
  wireAllowed,
  withoutInput,
  withoutTextTarget,
  withTextTarget,
  type WireRef,
} from '../workflow/board';
import { withWire } from '../workflow/workflowDoc';
import { linkKindsOffered } from './linkRules';
import { linkMenuItems, type MenuItem } from './menus';
import { normaliseNote } from './notes';
import type { OpenMenu } from './useCardMenu';
import { replaceById, type CanvasRecords } from './useCanvasRecords';
import type { WorkflowOverlay } from './useWorkflowOverlay';

export function useLinks(
  records: Pick<CanvasRecords, 'projectId' | 'snapRef' | 'remap'>,
  workflow: Pick<WorkflowOverlay, 'session' | 'edit'>,
  focused: string | null,
  menuSpot: () => { x: number; y: number },
  showMenu: (m: OpenMenu) => void,
) {
  const { projectId, snapRef, remap } = records;
  const { session: wf, edit: editWorkflow } = workflow;

  const wireWorkflow = useCallback(
    (c: Connection) => {
      const doc = wf?.state.doc;
      const from = doc?.nodes.find((n) => n.id === nodeIdOf(c.source));
      if (!doc || !from) return;
      if (isWorkflowElement(c.target)) {
        const to = doc.nodes.find((n) => n.id === nodeIdOf(c.target));
        const out = c.sourceHandle ?? '';
        const port = c.targetHandle ?? '';
        if (!to || !wireAllowed(from, out, to, port)) {
          notify('这两个端口不能相连');
          return;
        }
        editWorkflow((d) => withWire(d, nodeIdOf(c.source), out, nodeIdOf(c.target), port));
        return;
      }
      // A text card into a note: the user picks the cell it writes.
      const note = snapRef.current.nodes.find((n) => n.id === c.target);
      if (!note || note.kind !== 'note' || c.sourceHandle !== CELLS_PORT) return;
      const cells = normaliseNote(parsePayload(note.payloadJson), uuid).cells;
      const items: MenuItem[] = cells.flatMap((row, r) =>
        row.map((cell, col) => ({
          label: `第 ${r + 1} 行第 ${col + 1} 列${cell.text ? `：${cell.text.slice(0, 12)}` : ''}`,
          run: () => editWorkflow((d) => withTextTarget(d, nodeIdOf(c.source), note.id, cell.id)),
        })),
      );
      showMenu({ at: menuSpot(), items, testId: 'cell-menu' });
    },
    [editWorkflow, wf, snapRef, menuSpot, showMenu],
  );
  const isValidConnection = useCallback((c: Connection | Edge) => {
    if (isWorkflowElement(c.source))
      return isWorkflowElement(c.target) ? c.sourceHandle !== CELLS_PORT : c.sourceHandle === CELLS_PORT;
    return !isWorkflowElement(c.target) && c.targetHandle !== CELLS_PORT;
  }, []);

  const onConnect = useCallback(
    (c: Connection) => {
      if (isWorkflowElement(c.source)) return wireWorkflow(c);
      const s = snapRef.current;
      const from = s.nodes.find((n) => n.id === c.source);
      const to = s.nodes.find((n) => n.id === c.target);
      if (!from || !to || from.id === to.id) return;
      const kinds = linkKindsOffered(from, to, focused);
      if (kinds.length === 0) {
        notify(focused ? '这两张卡片之间不能连线' : '先在右侧选择一条线程，连线放在线程里');
        return;
      }
      const pick = (kind: CanvasEdgeKind) =>
        edgeCreate({
          id: uuid(),
          projectId,
          threadId: focused!,
          fromNodeId: from.id,
          toNodeId: to.id,
          kind,
          ordinal: 0,
        }).then(
          (edge) => remap({ ...snapRef.current, edges: replaceById(snapRef.current.edges, edge) }),
          (e) => reportError('连线失败', e),
        );
      showMenu({ at: menuSpot(), items: linkMenuItems(kinds, (k) => void pick(k)), testId: 'link-menu' });
    },
    [focused, projectId, remap, wireWorkflow, snapRef, menuSpot, showMenu],
  );
  const onEdgeMenu = useCallback(
    (e: MouseEvent, edge: Edge) => {
      e.preventDefault();
      // A workflow wire lives in the document; a canvas link is a record of its own.
      const wire = (edge.data as { wire?: WireRef } | undefined)?.wire;
      const run = wire
        ? () =>
            editWorkflow((d) =>
              wire.kind === 'target' ? withoutTextTarget(d, wire.to) : withoutInput(d, wire.to, wire.port, wire.index),
            )
        : () =>
            void edgeDelete(edge.id).then(
              () => {
                const s = snapRef.current;
                remap({ ...s, edges: s.edges.filter((x) => x.id !== edge.id) });
              },
              (err) => reportError('删除连线失败', err),
            );
      showMenu({
        at: { x: e.clientX, y: e.clientY },
        testId: 'edge-menu',
        items: [{ label: '删除连线', danger: true, run }],
      });
    },
    [editWorkflow, remap, snapRef, showMenu],
  );

  return { isValidConnection, onConnect, onEdgeMenu };
}
