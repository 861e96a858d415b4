// Undo and redo of the person's own moves, additions and removals on this canvas, sent through
// the same commands the gestures use. The steps live as long as the canvas stays open.
import { useCallback, useState } from 'react';
import { reportError } from '../common/notices';
import { groupSetItems, nodeCreate, nodeRestore } from '../ipc/commands';
import type { CanvasGroupItem, CanvasNode, NewCanvasNode } from '../ipc/types';
import { withNode, withoutNode, type WorkflowDoc } from '../workflow/workflowDoc';
import { membersWith, movedBetween, UndoStack, type Places, type Step } from './history';
import type { CardEdits } from './useCardEdits';
import type { CanvasRecords } from './useCanvasRecords';

const asNew = (n: CanvasNode): NewCanvasNode => ({
  id: n.id,
  projectId: n.projectId,
  threadId: n.threadId,
  kind: n.kind,
  assetId: n.assetId,
  role: n.role,
  payloadJson: n.payloadJson,
  x: n.x,
  y: n.y,
  width: n.width,
  height: n.height,
  zIndex: n.zIndex,
  positionLocked: n.positionLocked,
});

type Senders = Pick<CardEdits, 'sendLayout' | 'sendGroup' | 'remove'> & {
  /** Changes the workflow document (does nothing while a run holds it). */
  editWorkflow: (change: (doc: WorkflowDoc) => WorkflowDoc) => void;
};

export function useHistory(records: Pick<CanvasRecords, 'projectId' | 'snapRef' | 'putNode' | 'update'>) {
  const { projectId, snapRef, putNode, update } = records;
  const [stack] = useState(() => new UndoStack<Step>());

  /** Runs `change` (which moves or resizes cards and groups) and keeps what it moved as one step. */
  const recordMoves = useCallback(
    (change: () => void) => {
      const before = snapRef.current;
      change();
      const moved = movedBetween(before, snapRef.current);
      if (moved) stack.push({ kind: 'move', ...moved });
    },
    [snapRef, stack],
  );
  const added = useCallback((node: CanvasNode) => stack.push({ kind: 'add', nodes: [node] }), [stack]);
  /** Cards removed together, taken back together; `items`: their group memberships before. */
  const removed = useCallback(
    (removed: Promise<CanvasNode[]>, items: CanvasGroupItem[]) => stack.push({ kind: 'remove', removed, items }),
    [stack],
  );
  const workflowAdded = useCallback(
    (node: Record<string, unknown> & { id: string }) => stack.push({ kind: 'workflowAdd', node }),
    [stack],
  );

  const place = (p: Places, send: Senders) => {
    const s = snapRef.current;
    for (const n of p.nodes) {
      const now = s.nodes.find((x) => x.id === n.id);
      if (now) send.sendLayout({ ...now, x: n.x, y: n.y, width: n.width, height: n.height });
    }
    for (const g of p.groups) {
      const now = s.groups.find((x) => x.id === g.id);
      if (now) send.sendGroup({ ...now, x: g.x, y: g.y, width: g.width, height: g.height });
    }
  };

  // A hidden card kept its row and its groups. One whose row was deleted is made again with its own
  // id and put back into the groups it was in that still stand, at its old place in their order.
  const regroup = async (n: CanvasNode, items: CanvasGroupItem[]) => {
    for (const was of items.filter((i) => i.nodeId === n.id)) {
      const s = snapRef.current;
      if (!s.groups.some((g) => g.id === was.groupId)) continue;
      const made = await groupSetItems(was.groupId, membersWith(s.groupItems, was.groupId, n.id, was.ordinal));
      update((now) => ({
        ...now,
        groupItems: [...now.groupItems.filter((i) => i.groupId !== was.groupId), ...made],
      }));
    }
  };
  const bringBack = (n: CanvasNode, items: CanvasGroupItem[]) =>
    nodeRestore(projectId, n.id)
      .catch(() => null)
      .then(async (r) => {
        if (r) return putNode(r);
        putNode(await nodeCreate(asNew(n)));
        await regroup(n, items);
      })
      .catch((e) => reportError('恢复卡片失败', e));

  const apply = (step: Step, back: boolean, send: Senders) => {
    if (step.kind === 'move') place(back ? step.before : step.after, send);
    else if (step.kind === 'workflowAdd')
      send.editWorkflow((doc) => (back ? withoutNode(doc, step.node.id) : withNode(doc, step.node)));
    else if (step.kind === 'add') for (const n of step.nodes) void (back ? send.remove(n) : bringBack(n, []));
    else
      void step.removed.then((nodes) => {
        for (const n of nodes) void (back ? bringBack(n, step.items) : send.remove(n));
      });
  };

  const undo = (send: Senders) => {
    const s = stack.undo();
    if (s) apply(s, true, send);
  };
  const redo = (send: Senders) => {
    const s = stack.redo();
    if (s) apply(s, false, send);
  };

  return { recordMoves, added, removed, workflowAdded, undo, redo };
}

export type History = ReturnType<typeof useHistory>;
