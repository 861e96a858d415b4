// Changes to the cards and groups on the surface. Moves are drawn as they happen and sent when the
// gesture ends; the first change of a quick canvas stores the whole project first.
import { useReactFlow, type NodeChangeset } from '@xyflow/react';
import { useCallback, useEffect, useRef, type DragEvent } from 'react';
import { uuid } from '../common/ids';
import { notify, reportError } from '../common/notices';
import {
  addAssetsToProject,
  canvasGet,
  canvasMaterialize,
  externalFilesIndex,
  groupUpdate,
  nodeCreate,
  nodeRemove,
  nodeRestore,
  nodeUpdate,
  threadCreate,
} from '../ipc/commands';
import type { CanvasGroup, CanvasNode, CanvasViewInput, NewCanvasNode, NewCreativeThread } from '../ipc/types';
import {
  ASSET_DRAG_TYPE,
  FILE_DRAG_TYPE,
  layoutOf,
  moveGroup,
  referenceCard,
  topZ,
  type DraggedAsset,
} from '../cards/layout';
import { nodeIdOf, withPosition, type WorkflowElement } from '../workflow/board';
import { membersByGroup, withCard, type FlowElement } from './model';
import { materializeArgs } from './quickCanvas';
import { replaceById, type CanvasRecords } from './useCanvasRecords';
import type { SurfaceElement, WorkflowOverlay } from './useWorkflowOverlay';

// Arrow-key nudges come one per key repeat: they are sent once the keys rest.
const NUDGE_SAVE_DELAY_MS = 400;

export function useCardEdits(
  records: CanvasRecords,
  viewInput: () => CanvasViewInput,
  workflow: Pick<WorkflowOverlay, 'edit' | 'start' | 'setElements'>,
  /** Runs a change that moves cards or groups, keeping it as a step the person can undo. */
  recordMoves: (change: () => void) => void = (change) => change(),
) {
  const { project, setProject, projectId, storedRef, snapRef, update, setEl, putNode, remap, fail } = records;
  const { edit: editWorkflow, start: startWorkflow, setElements: setWfEls } = workflow;
  const flow = useReactFlow<SurfaceElement>();

  const storeFirst = useCallback(
    async (threads: NewCreativeThread[], nodes: NewCanvasNode[]): Promise<boolean> => {
      if (storedRef.current) return false;
      await canvasMaterialize(materializeArgs(project, threads, nodes, viewInput()));
      storedRef.current = true;
      setProject((p) => ({ ...p, provisional: false }));
      startWorkflow();
      const s = await canvasGet(projectId);
      remap(s);
      return true;
    },
    [project, projectId, remap, viewInput, storedRef, setProject, startWorkflow],
  );

  const createCard = useCallback(
    async (value: NewCanvasNode, thread?: NewCreativeThread): Promise<CanvasNode | null> => {
      try {
        if (await storeFirst(thread ? [thread] : [], [value]))
          return snapRef.current.nodes.find((n) => n.id === value.id) ?? null;
        if (thread) {
          const t = await threadCreate(thread);
          update((s) => ({ ...s, threads: replaceById(s.threads, t) }));
        }
        const n = await nodeCreate(value);
        putNode(n);
        return n;
      } catch (e) {
        reportError('添加卡片失败', e);
        return null;
      }
    },
    [putNode, storeFirst, update, snapRef],
  );

  const sendLayout = useCallback(
    (n: CanvasNode) => {
      const send = (): void =>
        void nodeUpdate(n.id, layoutOf(n)).then(putNode, (e) => fail('保存卡片位置失败', e, send));
      putNode(n);
      void send();
    },
    [fail, putNode],
  );
  const sendGroup = useCallback(
    (g: CanvasGroup) => {
      const send = (): void =>
        void groupUpdate(g).then(
          (saved) => remap({ ...snapRef.current, groups: replaceById(snapRef.current.groups, saved) }),
          (e) => fail('保存分组失败', e, send),
        );
      remap({ ...snapRef.current, groups: replaceById(snapRef.current.groups, g) });
      void send();
    },
    [fail, remap, snapRef],
  );

  // Set from a drag's start to its end: position changes outside a drag are keyboard nudges.
  const dragging = useRef(false);
  const nudged = useRef(new Set<string>());
  const nudgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saveNudged = useRef(() => {});

  const onNodesChange = useCallback(
    (changes: NodeChangeset<SurfaceElement>) => {
      // A resize moves the top-left corner too; it is sent when the resize ends.
      if (!dragging.current && ![...changes].some((c) => c.type === 'dimensions')) {
        let any = false;
        for (const c of changes)
          if (c.type === 'position' && c.position) {
            nudged.current.add(c.id);
            any = true;
          }
        if (any) {
          if (nudgeTimer.current) clearTimeout(nudgeTimer.current);
          nudgeTimer.current = setTimeout(() => saveNudged.current(), NUDGE_SAVE_DELAY_MS);
        }
      }
      setWfEls((w) => (w.length > 0 ? (changes.applyTo(w) as WorkflowElement[]) : w));
      setEl((e) => {
        let nodes = changes.applyTo(e.nodes) as FlowElement[];
        // A group being dragged takes its members along (locked ones stay).
        for (const c of changes) {
          if (c.type !== 'position' || !c.position) continue;
          const before = e.nodes[e.index.get(c.id) ?? -1];
          if (!before || before.type !== 'frame') continue;
          const dx = c.position.x - before.position.x;
          const dy = c.position.y - before.position.y;
          if (!dx && !dy) continue;
          const members = new Set(before.data.memberIds);
          nodes = nodes.map((n) =>
            members.has(n.id) && n.type !== 'frame' && !n.data.node.positionLocked
              ? { ...n, position: { x: n.position.x + dx, y: n.position.y + dy } }
              : n,
          );
        }
        return { ...e, nodes };
      });
    },
    [setEl, setWfEls],
  );

  /** Sends the places of cards, groups and workflow cards that were moved on the surface. */
  const saveMoved = useCallback(
    (dragged: SurfaceElement[]) => {
      const s = snapRef.current;
      const byId = new Map(s.nodes.map((n) => [n.id, n]));
      const movedCards = new Map<string, { x: number; y: number }>();
      for (const d of dragged) {
        if (d.type === 'workflow') {
          movedCards.set(nodeIdOf(d.id), d.position);
        } else if (d.type === 'frame') {
          const g = s.groups.find((x) => x.id === d.id);
          if (!g) continue;
          const members = (membersByGroup(s).get(g.id) ?? [])
            .map((id) => byId.get(id))
            .filter((m): m is CanvasNode => m !== undefined);
          const moved = moveGroup(g, d.position, members);
          for (const m of moved.moved) sendLayout(m);
          sendGroup(moved.group);
        } else {
          const n = byId.get(d.id);
          if (n && (n.x !== d.position.x || n.y !== d.position.y))
            sendLayout({ ...n, x: d.position.x, y: d.position.y });
        }
      }
      if (movedCards.size > 0) editWorkflow((doc) => withPosition(doc, movedCards));
    },
    [editWorkflow, sendGroup, sendLayout, snapRef],
  );

  const onDragStart = useCallback(() => {
    dragging.current = true;
  }, []);
  const onDragStop = useCallback(
    (_e: unknown, _n: SurfaceElement, dragged: SurfaceElement[]) => {
      // Changes that still belong to the drag may follow its end in the same task.
      setTimeout(() => (dragging.current = false), 0);
      recordMoves(() => saveMoved(dragged));
    },
    [recordMoves, saveMoved],
  );

  // Nudged elements are sent as a drag of them would be, read from the surface as they are now.
  useEffect(() => {
    saveNudged.current = () => {
      nudgeTimer.current = null;
      const ids = nudged.current;
      nudged.current = new Set();
      const s = snapRef.current;
      const stored = (id: string) => s.nodes.find((n) => n.id === id) ?? s.groups.find((g) => g.id === id);
      const moved = flow.getNodes().filter((n) => {
        if (!ids.has(n.id)) return false;
        const was = stored(n.id);
        return !was || was.x !== n.position.x || was.y !== n.position.y;
      });
      if (moved.length > 0) recordMoves(() => saveMoved(moved));
    };
  });
  useEffect(
    () => () => {
      // Closing the canvas sends what waits.
      if (nudgeTimer.current) {
        clearTimeout(nudgeTimer.current);
        saveNudged.current();
      }
    },
    [],
  );

  const bringToFront = useCallback(
    (n: CanvasNode) => sendLayout({ ...n, zIndex: topZ(snapRef.current.nodes) + 1 }),
    [sendLayout, snapRef],
  );

  const remove = useCallback(
    (n: CanvasNode) =>
      nodeRemove(n.id).then(
        (r) => {
          if (r === 'hidden') {
            putNode({ ...n, hiddenAt: Math.floor(Date.now() / 1000) });
            notify('卡片仍有连线，已隐藏；可在“已隐藏的卡片”中恢复');
          } else {
            update((s) => ({
              ...s,
              nodes: s.nodes.filter((x) => x.id !== n.id),
              edges: s.edges.filter((x) => x.fromNodeId !== n.id && x.toNodeId !== n.id),
              groupItems: s.groupItems.filter((x) => x.nodeId !== n.id),
            }));
            setEl((e) => withCard(e, { ...n, hiddenAt: 0 }));
          }
          return r;
        },
        (e) => {
          reportError('移除卡片失败', e);
          return null;
        },
      ),
    [putNode, update, setEl],
  );

  const resized = useCallback(
    (id: string, p: { x: number; y: number; width: number; height: number }) => {
      const s = snapRef.current;
      const g = s.groups.find((x) => x.id === id);
      if (g) return sendGroup({ ...g, ...p });
      const n = s.nodes.find((x) => x.id === id);
      if (n) sendLayout({ ...n, ...p });
    },
    [sendGroup, sendLayout, snapRef],
  );

  const restore = (n: CanvasNode) => nodeRestore(projectId, n.id).then(putNode, (e) => reportError('恢复卡片失败', e));

  /**
   * A picture dragged from the library panel becomes a card where it is dropped; a file dragged
   * from 本机文件 is registered as an outside reference first.
   */
  const onDrop = (e: DragEvent): Promise<CanvasNode | null> | null => {
    const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
    const file = raw ? '' : e.dataTransfer.getData(FILE_DRAG_TYPE);
    if (!raw && !file) return null;
    e.preventDefault();
    const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    const place = (a: DraggedAsset) =>
      createCard(referenceCard(uuid(), projectId, a, at, topZ(snapRef.current.nodes) + 1));
    if (raw) return place(JSON.parse(raw) as DraggedAsset);
    const { path } = JSON.parse(file) as { path: string };
    // The file joins the project too, so that its 外部引用 list shows it.
    return externalFilesIndex({ path }).then(
      async (a) => {
        await addAssetsToProject(projectId, [a.id]).catch(() => null);
        return place(a);
      },
      (err: unknown) => {
        reportError('无法使用此文件', err);
        return null;
      },
    );
  };

  /** A picture captured from 素材发现 becomes a card where it was dropped. */
  const placeAt = async (a: DraggedAsset, screen: { x: number; y: number }): Promise<CanvasNode | null> => {
    const n = await createCard(
      referenceCard(uuid(), projectId, a, flow.screenToFlowPosition(screen), topZ(snapRef.current.nodes) + 1),
    );
    // A canvas not yet stored could not be named to the capture: the picture joins it now.
    if (n) await addAssetsToProject(projectId, [a.id]).catch(() => null);
    return n;
  };

  return {
    storeFirst,
    placeAt,
    createCard,
    sendLayout,
    sendGroup,
    onNodesChange,
    onDragStart,
    onDragStop,
    bringToFront,
    remove,
    resized,
    restore,
    onDrop,
  };
}

export type CardEdits = ReturnType<typeof useCardEdits>;
