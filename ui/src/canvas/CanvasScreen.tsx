// A project's canvas: cards, links and groups on the surface, the project's library on the left,
// threads and hidden cards on the right. Every change is sent when its gesture ends; a refused one
// stays on screen with a way to retry or reload.
import {
  Background,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  type Connection,
  type Edge,
  type NodeChangeset,
  type Viewport,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent } from 'react';
import { TextPrompt } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import {
  canvasGet,
  canvasMaterialize,
  deleteAssetWithMode,
  edgeCreate,
  edgeDelete,
  getAssetsByIds,
  groupCreate,
  groupDelete,
  groupSetItems,
  groupUpdate,
  nodeCreate,
  nodeRemove,
  nodeRestore,
  nodeUpdate,
  noteUpdate,
  onAssetsChanged,
  setCanvasAssetLibraryVisibility,
  threadArchive,
  threadCreate,
  threadRestore,
  titleFromFirstPrompt,
  viewFlush,
  viewUpsert,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type {
  Asset,
  CanvasEdgeKind,
  CanvasGroup,
  CanvasGroupRole,
  CanvasNode,
  CanvasSnapshot,
  CanvasViewInput,
  CreativeThread,
  NewCanvasNode,
  NewCreativeThread,
} from '../ipc/types';
import { NODE_TYPES } from './cards';
import { CanvasContext, type CanvasActions, type CanvasContextValue } from './context';
import { uuid } from './ids';
import {
  ASSET_DRAG_TYPE,
  boundsAround,
  cardsInside,
  freeSpot,
  layoutOf,
  moveGroup,
  NOTE_CARD,
  PROMPT_CARD,
  referenceCard,
  topZ,
  type DraggedAsset,
} from './layout';
import { linkKindsOffered } from './linkRules';
import {
  FloatingMenu,
  GroupDialog,
  linkMenuItems,
  RemoveAssetDialog,
  SaveErrorBar,
  type MenuItem,
  type RefusedSave,
} from './menus';
import {
  assetIdsOf,
  mapSnapshot,
  membersByGroup,
  parsePayload,
  withCard,
  type Elements,
  type FlowElement,
} from './model';
import { locateAsset } from './locate';
import { newNote, type NoteType } from './notes';
import { HiddenPanel, LibraryPanel, ThreadsPanel, Timeline } from './panels';
import { materializeArgs, type OpenProject } from './quickCanvas';
import { clampZoom, MAX_ZOOM, MIN_ZOOM, ViewSaver } from './viewSaver';
import {
  CELLS_PORT,
  isWorkflowElement,
  nodeIdOf,
  wireAllowed,
  withoutInput,
  withoutTextTarget,
  withPosition,
  withTextTarget,
  workflowAssetIds,
  workflowEdges,
  workflowElements,
  type WireRef,
  type WorkflowElement,
} from '../workflow/board';
import { WorkflowPanel } from '../workflow/WorkflowPanel';
import {
  activeRun,
  newWorkflowNode,
  withNode,
  withWire,
  WORKFLOW_CARD,
  WorkflowSession,
  type WorkflowDoc,
} from '../workflow/workflowDoc';
import { normaliseNote } from './notes';
import { GenerationDialogs } from '../generation/PromptCard';
import { PromptRunner, type RunnerDeps } from '../generation/runner';

const NOTE_SAVE_DELAY_MS = 600;
const DEFAULT_PANEL_WIDTH = 240;
const NOTE_TYPE_TEXT: Record<NoteType, string> = { text: '文本卡', images: '图片卡', section: '分区', bubble: '气泡' };

function emptySnapshot(projectId: string): CanvasSnapshot {
  return {
    canvas: { projectId, draftJson: '{"schema_version":1}', createdAt: 0, updatedAt: 0 },
    threads: [],
    nodes: [],
    groups: [],
    groupItems: [],
    edges: [],
    view: null,
  };
}

const sameCard = (a: CanvasNode, b: CanvasNode) =>
  a.updatedAt === b.updatedAt &&
  a.payloadJson === b.payloadJson &&
  a.x === b.x &&
  a.y === b.y &&
  a.width === b.width &&
  a.height === b.height &&
  a.zIndex === b.zIndex &&
  a.positionLocked === b.positionLocked;

function replaceById<T extends { id: string }>(list: T[], item: T): T[] {
  const at = list.findIndex((x) => x.id === item.id);
  if (at < 0) return [...list, item];
  const out = list.slice();
  out[at] = item;
  return out;
}

type Panel = 'threads' | 'hidden' | 'workflow' | null;
type SurfaceElement = FlowElement | WorkflowElement;
const NO_SUBSCRIPTION = () => () => {};
const isCanvasCard = (x: { type?: string }) => x.type !== 'frame' && x.type !== 'workflow';

interface CanvasProps {
  project: OpenProject;
  snapshot: CanvasSnapshot | null;
  /** A card to centre on once the canvas is open. */
  focusNodeId?: string | null;
  onClose: () => void;
}

function CanvasInner(props: CanvasProps) {
  const flow = useReactFlow();
  const [project, setProject] = useState(props.project);
  const projectId = project.id;
  const [snap, setSnap] = useState<CanvasSnapshot>(() => props.snapshot ?? emptySnapshot(projectId));
  const [el, setEl] = useState<Elements>(() => mapSnapshot(props.snapshot ?? emptySnapshot(projectId)));
  const [assets, setAssets] = useState<Map<string, Asset>>(new Map());
  const [libraryVersion, setLibraryVersion] = useState(0);
  const [refused, setRefused] = useState<RefusedSave | null>(null);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; items: MenuItem[]; testId: string } | null>(null);
  const [panel, setPanel] = useState<Panel>('threads');
  const [removing, setRemoving] = useState<Asset | null>(null);
  const [editingGroup, setEditingGroup] = useState<CanvasGroup | null>(null);
  const [asking, setAsking] = useState<'thread' | 'prompt' | 'group' | null>(null);
  const view0 = props.snapshot?.view ?? null;
  const [focused, setFocused] = useState<string | null>(view0?.focusedThreadId ?? null);
  const [mode, setMode] = useState(view0?.viewMode ?? 'canvas');
  const [scope, setScope] = useState(view0?.timelineScope ?? 'focused');
  const [panelWidth, setPanelWidth] = useState(view0?.sourcePanelWidth ?? DEFAULT_PANEL_WIDTH);
  const stored = useRef(!props.project.provisional);
  const [initialViewport] = useState<Viewport>(() => ({
    x: view0?.panX ?? 0,
    y: view0?.panY ?? 0,
    zoom: clampZoom(view0?.zoom ?? 1),
  }));
  const viewport = useRef<Viewport>(initialViewport);
  const active = useRef<string | null>(view0?.activeNodeId ?? null);
  const surface = useRef<HTMLDivElement>(null);
  // The records as last changed, for handlers that run between renders.
  const snapRef = useRef(snap);
  const update = useCallback((fn: (s: CanvasSnapshot) => CanvasSnapshot) => {
    snapRef.current = fn(snapRef.current);
    setSnap(snapRef.current);
  }, []);

  // ---- the workflow document, drawn on the same surface (a quick canvas has none yet)
  const [workflow] = useState(() => (props.project.provisional ? null : new WorkflowSession(projectId)));
  const [lateWorkflow, setLateWorkflow] = useState<WorkflowSession | null>(null);
  const wf = workflow ?? lateWorkflow;
  useEffect(() => void wf?.load(), [wf]);
  const wfState = useSyncExternalStore(wf?.subscribe ?? NO_SUBSCRIPTION, wf?.get ?? (() => null));
  const wfDoc = wfState?.doc ?? null;
  const wfReadOnly = wfDoc !== null && activeRun(wfDoc) !== null;
  const [wfEls, setWfEls] = useState<WorkflowElement[]>([]);
  const [wfDrawn, setWfDrawn] = useState<{ doc: WorkflowDoc | null; readOnly: boolean }>({
    doc: null,
    readOnly: false,
  });
  if (wfDrawn.doc !== wfDoc || wfDrawn.readOnly !== wfReadOnly) {
    // Redrawn when the document changes. Selection stays; a card being dragged keeps its place.
    setWfDrawn({ doc: wfDoc, readOnly: wfReadOnly });
    const held = new Map(wfEls.map((e) => [e.id, e]));
    setWfEls(
      (wfDoc ? workflowElements(wfDoc, wfReadOnly) : []).map((e) => {
        const was = held.get(e.id);
        if (!was) return e;
        return { ...e, selected: was.selected, ...(was.dragging ? { position: was.position, dragging: true } : {}) };
      }),
    );
  }
  const wfEdges = useMemo(() => (wfDoc ? workflowEdges(wfDoc) : []), [wfDoc]);
  const editWorkflow = useCallback(
    (change: (doc: WorkflowDoc) => WorkflowDoc) => {
      if (!wf || activeRun(wf.state.doc)) return;
      void wf.edit(change(wf.state.doc));
    },
    [wf],
  );

  const fail = useCallback((what: string, e: unknown, retry: () => void) => {
    setRefused({ what, text: errorText(e), retry: () => (setRefused(null), retry()) });
  }, []);

  // ---- the records and their elements
  const putNode = useCallback(
    (n: CanvasNode) => {
      update((s) => ({ ...s, nodes: replaceById(s.nodes, n) }));
      setEl((e) => withCard(e, n));
    },
    [update],
  );
  const remap = useCallback((next: CanvasSnapshot) => {
    snapRef.current = next;
    setSnap(next);
    setEl(mapSnapshot(next));
  }, []);
  const [generation, setGeneration] = useState(0);
  const reload = useCallback(() => {
    setRefused(null);
    if (!stored.current) return;
    canvasGet(projectId).then(
      (s) => {
        remap(s);
        setGeneration((g) => g + 1);
      },
      (e) => reportError('重新载入画布失败', e),
    );
  }, [projectId, remap]);

  // Library records of the pictures on the canvas, for thumbnails and names.
  const assetIds = useMemo(
    () => [...new Set([...assetIdsOf(snap.nodes), ...(wfDoc ? workflowAssetIds(wfDoc) : [])])].sort().join('\n'),
    [snap.nodes, wfDoc],
  );
  useEffect(() => {
    const ids = assetIds ? assetIds.split('\n') : [];
    if (ids.length === 0) return;
    let live = true;
    getAssetsByIds(ids).then(
      (list) => live && setAssets(new Map(list.map((a) => [a.id, a]))),
      (e) => reportError('读取素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [assetIds, libraryVersion]);
  useEffect(() => {
    const listening = onAssetsChanged(() => setLibraryVersion((v) => v + 1));
    return () => {
      listening.then((off) => off()).catch(() => {});
    };
  }, []);

  // ---- the view: stored a moment after it settles, and at once when the canvas closes
  const viewInput = useCallback(
    (): CanvasViewInput => ({
      projectId,
      panX: viewport.current.x,
      panY: viewport.current.y,
      zoom: clampZoom(viewport.current.zoom),
      sourcePanelWidth: panelWidth,
      workspaceWidth: surface.current?.parentElement?.clientWidth ?? null,
      activeNodeId: active.current,
      focusedThreadId: focused,
      viewMode: mode,
      timelineScope: scope,
    }),
    [projectId, panelWidth, focused, mode, scope],
  );
  const [saver] = useState(
    () => new ViewSaver({ upsert: viewUpsert, flush: viewFlush, onError: (e) => reportError('保存画布视图失败', e) }),
  );
  // A quick canvas keeps its view in the page until it is stored with the project.
  const provisional = project.provisional;
  const viewChanged = useCallback(() => {
    if (!provisional) saver.change(viewInput());
  }, [saver, viewInput, provisional]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    viewChanged();
  }, [viewChanged]);
  useEffect(() => {
    const onLeave = () => void saver.flush();
    window.addEventListener('pagehide', onLeave);
    return () => {
      window.removeEventListener('pagehide', onLeave);
      void saver.flush();
    };
  }, [saver]);

  // ---- the first change of a quick canvas stores the whole project
  const storeFirst = useCallback(
    async (threads: NewCreativeThread[], nodes: NewCanvasNode[]): Promise<boolean> => {
      if (stored.current) return false;
      await canvasMaterialize(materializeArgs(project, threads, nodes, viewInput()));
      stored.current = true;
      setProject((p) => ({ ...p, provisional: false }));
      setLateWorkflow(new WorkflowSession(projectId));
      const s = await canvasGet(projectId);
      remap(s);
      return true;
    },
    [project, projectId, remap, viewInput],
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
    [putNode, storeFirst, update],
  );

  // ---- layout changes, sent at the end of a gesture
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
    [fail, remap],
  );

  const onNodesChange = useCallback((changes: NodeChangeset<SurfaceElement>) => {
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
  }, []);

  const onDragStop = useCallback(
    (_e: unknown, _n: SurfaceElement, dragged: SurfaceElement[]) => {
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
    [editWorkflow, sendGroup, sendLayout],
  );

  const bringToFront = useCallback(
    (n: CanvasNode) => sendLayout({ ...n, zIndex: topZ(snapRef.current.nodes) + 1 }),
    [sendLayout],
  );

  const remove = useCallback(
    (n: CanvasNode) => {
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
            }));
            setEl((e) => withCard(e, { ...n, hiddenAt: 0 }));
          }
        },
        (e) => reportError('移除卡片失败', e),
      );
    },
    [putNode, update],
  );

  // ---- notes: saved a moment after typing stops
  const noteTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const saveNote = useCallback(
    (n: CanvasNode, payload: Record<string, unknown>) => {
      const timers = noteTimers.current;
      clearTimeout(timers.get(n.id));
      const send = (): void => {
        timers.delete(n.id);
        void noteUpdate(n.id, JSON.stringify(payload)).then(putNode, (e) => fail('保存便签失败', e, send));
      };
      timers.set(n.id, setTimeout(send, NOTE_SAVE_DELAY_MS));
    },
    [fail, putNode],
  );
  useEffect(() => {
    const timers = noteTimers.current;
    return () => timers.forEach((t) => clearTimeout(t));
  }, []);

  const renameGroup = useCallback(
    (id: string, name: string) => {
      const g = snapRef.current.groups.find((x) => x.id === id);
      if (g) sendGroup({ ...g, name });
    },
    [sendGroup],
  );

  const resized = useCallback(
    (id: string, p: { x: number; y: number; width: number; height: number }) => {
      const s = snapRef.current;
      const g = s.groups.find((x) => x.id === id);
      if (g) return sendGroup({ ...g, ...p });
      const n = s.nodes.find((x) => x.id === id);
      if (n) sendLayout({ ...n, ...p });
    },
    [sendGroup, sendLayout],
  );

  const cardMenu = useCallback(
    (id: string, at: { x: number; y: number }) => {
      const s = snapRef.current;
      const g = s.groups.find((x) => x.id === id);
      if (g) {
        const selected = flow
          .getNodes()
          .filter((x) => x.selected && isCanvasCard(x))
          .map((x) => x.id);
        setMenu({
          at,
          testId: 'group-menu',
          items: [
            { label: '名称和作用…', run: () => setEditingGroup(g) },
            ...(selected.length > 0
              ? [
                  {
                    label: `用所选的 ${selected.length} 张卡片重新填充`,
                    run: () =>
                      void groupSetItems(g.id, selected).then(
                        (items) =>
                          remap({
                            ...snapRef.current,
                            groupItems: [...snapRef.current.groupItems.filter((i) => i.groupId !== g.id), ...items],
                          }),
                        (e) => reportError('更新分组成员失败', e),
                      ),
                  },
                ]
              : []),
            {
              label: '删除分组',
              danger: true,
              run: () =>
                void groupDelete(g.id).then(
                  () =>
                    remap({
                      ...snapRef.current,
                      groups: snapRef.current.groups.filter((x) => x.id !== g.id),
                      groupItems: snapRef.current.groupItems.filter((i) => i.groupId !== g.id),
                    }),
                  (e) => reportError('删除分组失败', e),
                ),
            },
          ],
        });
        return;
      }
      const n = s.nodes.find((x) => x.id === id);
      if (!n) return;
      const items: MenuItem[] = [
        { label: '置于顶层', run: () => bringToFront(n) },
        {
          label: n.positionLocked ? '解锁位置' : '锁定位置',
          run: () => sendLayout({ ...n, positionLocked: !n.positionLocked }),
        },
      ];
      if (n.kind === 'asset' && n.assetId) {
        const assetId = n.assetId;
        const hidden = assets.get(assetId)?.library_hidden ?? false;
        items.push({
          label: hidden ? '在素材库中显示' : '在素材库中隐藏',
          run: () =>
            void setCanvasAssetLibraryVisibility(projectId, assetId, hidden).then(
              () => setLibraryVersion((v) => v + 1),
              (e) => reportError('更改素材库显示失败', e),
            ),
        });
        const asset = assets.get(assetId);
        if (asset) items.push({ label: '从项目移除图片…', danger: true, run: () => setRemoving(asset) });
      }
      items.push({ label: '从画布移除', danger: true, run: () => remove(n) });
      setMenu({ at, items, testId: 'card-menu' });
    },
    [assets, bringToFront, flow, projectId, remap, remove, sendLayout],
  );

  const actions: CanvasActions = useMemo(
    () => ({ resized, menu: cardMenu, saveNote, renameGroup, editWorkflow }),
    [resized, cardMenu, saveNote, renameGroup, editWorkflow],
  );
  const [runner] = useState(() => new PromptRunner());
  const ctx: CanvasContextValue = useMemo(
    () => ({ assets, actions, showNames: true, generation, runner }),
    [assets, actions, generation, runner],
  );

  // ---- links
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
      const rect = surface.current?.getBoundingClientRect();
      const at = { x: (rect?.left ?? 0) + (rect?.width ?? 0) / 2, y: (rect?.top ?? 0) + 80 };
      setMenu({ at, items, testId: 'cell-menu' });
    },
    [editWorkflow, wf],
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
      const rect = surface.current?.getBoundingClientRect();
      const at = { x: (rect?.left ?? 0) + (rect?.width ?? 0) / 2, y: (rect?.top ?? 0) + 80 };
      setMenu({ at, items: linkMenuItems(kinds, (k) => void pick(k)), testId: 'link-menu' });
    },
    [focused, projectId, remap, wireWorkflow],
  );
  const onEdgeMenu = useCallback(
    (e: React.MouseEvent, edge: Edge) => {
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
      setMenu({
        at: { x: e.clientX, y: e.clientY },
        testId: 'edge-menu',
        items: [{ label: '删除连线', danger: true, run }],
      });
    },
    [editWorkflow, remap],
  );

  // ---- new cards
  const centre = () => {
    const r = surface.current?.getBoundingClientRect();
    return flow.screenToFlowPosition({
      x: (r?.left ?? 0) + (r?.width ?? 800) / 2,
      y: (r?.top ?? 0) + (r?.height ?? 600) / 2,
    });
  };
  const addNote = (type: NoteType) => {
    const at = centre();
    const size = type === 'section' ? { width: 480, height: 320 } : NOTE_CARD;
    const want = { x: at.x - size.width / 2, y: at.y - size.height / 2, ...size };
    const rect = type === 'section' ? want : { ...want, ...freeSpot(want, snapRef.current.nodes) };
    const id = uuid();
    const members = type === 'section' ? cardsInside(rect, snapRef.current.nodes, id) : [];
    void createCard({
      id,
      projectId,
      threadId: null,
      kind: 'note',
      assetId: null,
      role: null,
      payloadJson: JSON.stringify(newNote(type, uuid, members)),
      ...rect,
      zIndex: type === 'section' ? 0 : topZ(snapRef.current.nodes) + 1,
      positionLocked: false,
    });
  };
  const addWorkflowCard = () => {
    const c = centre();
    const at = { x: Math.round(c.x - WORKFLOW_CARD.width / 2), y: Math.round(c.y - WORKFLOW_CARD.height / 2) };
    editWorkflow((doc) => withNode(doc, newWorkflowNode(uuid(), at)));
  };
  const newThread = (title: string): NewCreativeThread => ({ id: uuid(), projectId, title, origin: 'direct' });
  const addPrompt = async (text: string) => {
    const c = centre();
    const at = freeSpot(
      { x: c.x - PROMPT_CARD.width / 2, y: c.y - PROMPT_CARD.height / 2, ...PROMPT_CARD },
      snapRef.current.nodes,
    );
    let thread: NewCreativeThread | undefined;
    let threadId = focused;
    if (!threadId) {
      thread = newThread(`线程 ${snapRef.current.threads.length + 1}`);
      threadId = thread.id;
    }
    const n = await createCard(
      {
        id: uuid(),
        projectId,
        threadId,
        kind: 'prompt',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text }),
        ...at,
        ...PROMPT_CARD,
        zIndex: topZ(snapRef.current.nodes) + 1,
        positionLocked: false,
      },
      thread,
    );
    if (!n) return;
    if (thread) setFocused(thread.id);
    // The first prompt names a project that still has its default title.
    if (project.title_source === 'default') {
      const title = text.trim().slice(0, 30);
      titleFromFirstPrompt(projectId, title).then(
        (changed) => changed && setProject((p) => ({ ...p, name: title, title_source: 'first_prompt' })),
        () => {},
      );
    }
  };

  const onDrop = (e: DragEvent) => {
    const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    const a = JSON.parse(raw) as DraggedAsset;
    const at = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    void createCard(referenceCard(uuid(), projectId, a, at, topZ(snapRef.current.nodes) + 1));
  };

  // ---- threads
  const createThread = (title: string) => {
    setAsking(null);
    const t = newThread(title);
    const run = async () => {
      if (!(await storeFirst([t], []))) {
        const saved = await threadCreate(t);
        update((s) => ({ ...s, threads: replaceById(s.threads, saved) }));
      }
      setFocused(t.id);
    };
    run().catch((e) => reportError('新建线程失败', e));
  };
  const setThreadArchived = (t: CreativeThread, archived: boolean) => {
    (archived ? threadArchive(t.id) : threadRestore(t.id)).then(
      () => {
        const archivedAt = archived ? Math.floor(Date.now() / 1000) : null;
        update((s) => ({ ...s, threads: replaceById(s.threads, { ...t, archivedAt }) }));
        if (archived && focused === t.id) setFocused(null);
      },
      (e) => reportError(archived ? '归档线程失败' : '恢复线程失败', e),
    );
  };

  // ---- groups
  const selectedCards = () =>
    flow
      .getNodes()
      .filter((x) => x.selected && isCanvasCard(x))
      .map((x) => snapRef.current.nodes.find((n) => n.id === x.id))
      .filter((n) => n !== undefined);
  const makeGroup = (name: string, role: CanvasGroupRole | null) => {
    setAsking(null);
    const cards = selectedCards();
    if (cards.length === 0) return;
    const value = { id: uuid(), projectId, name, role, ...boundsAround(cards), zIndex: snapRef.current.groups.length };
    groupCreate(
      value,
      cards.map((c) => c.id),
    ).then(
      (g) => {
        const s = snapRef.current;
        const items = cards.map((c, i) => ({ projectId, groupId: g.id, nodeId: c.id, ordinal: i }));
        const taken = new Set(items.map((i) => i.nodeId));
        remap({
          ...s,
          groups: [...s.groups, g],
          groupItems: [...s.groupItems.filter((i) => !taken.has(i.nodeId)), ...items],
        });
      },
      (e) => reportError('编组失败', e),
    );
  };

  const centreOn = useCallback(
    (nodeId: string): boolean => {
      const n = snapRef.current.nodes.find((x) => x.id === nodeId && x.hiddenAt === null);
      if (!n) return false;
      active.current = n.id;
      setEl((e) => ({
        ...e,
        nodes: e.nodes.map((x) => (x.selected !== (x.id === n.id) ? { ...x, selected: x.id === n.id } : x)),
      }));
      void flow.setCenter(n.x + n.width / 2, n.y + n.height / 2, { zoom: viewport.current.zoom, duration: 200 });
      return true;
    },
    [flow],
  );
  const showOnCanvas = (a: Asset) => {
    locateAsset(a.id).then(
      (loc) => {
        if (!loc || loc.projectId !== projectId || !centreOn(loc.nodeId))
          notify(loc ? '这张图片的卡片在另一个项目的画布上' : '这张图片还没有放到画布上');
      },
      (e) => reportError('查找卡片失败', e),
    );
  };
  // Opened from the library screen to show one card: centred once the surface is ready.
  const onInit = () => {
    if (props.focusNodeId && !centreOn(props.focusNodeId)) notify('这张卡片已不在画布上');
  };

  // ---- prompt cards that run: re-read on the back end's word, keeping the selection
  const refresh = useCallback(async () => {
    if (!stored.current) return;
    await canvasGet(projectId).then(
      (s) => {
        snapRef.current = s;
        setSnap(s);
        setEl((e) => {
          const next = mapSnapshot(s);
          // Cards whose record did not change keep their element, so only changed cards draw again.
          const nodes = next.nodes.map((n) => {
            const was = e.nodes[e.index.get(n.id) ?? -1];
            if (!was) return n;
            if (was.type !== 'frame' && n.type !== 'frame' && sameCard(was.data.node, n.data.node)) return was;
            return was.selected ? { ...n, selected: true } : n;
          });
          return { ...next, nodes };
        });
      },
      (e) => reportError('重新载入画布失败', e),
    );
  }, [projectId]);
  const runnerDeps: RunnerDeps = {
    projectId,
    snapshot: () => snapRef.current,
    assets: () => assets,
    refresh,
    createCard,
    addEdge: (value) =>
      edgeCreate(value).then(
        (edge) => (remap({ ...snapRef.current, edges: replaceById(snapRef.current.edges, edge) }), true),
        (e) => (reportError('连线失败', e), false),
      ),
    removeEdge: (edgeId) =>
      edgeDelete(edgeId).then(
        () => remap({ ...snapRef.current, edges: snapRef.current.edges.filter((x) => x.id !== edgeId) }),
        (e) => reportError('删除连线失败', e),
      ),
    selectedIds: () =>
      flow
        .getNodes()
        .filter((x) => x.selected)
        .map((x) => x.id),
    assetsAdded: () => setLibraryVersion((v) => v + 1),
    reveal: (nodeId) => void centreOn(nodeId),
  };
  useEffect(() => runner.setDeps(runnerDeps));
  useEffect(() => {
    runner.open();
    return () => runner.close();
  }, [runner]);
  useEffect(() => runner.canvasChanged(), [runner, snap, assets]);

  const hidden = useMemo(() => snap.nodes.filter((n) => n.hiddenAt !== null), [snap.nodes]);
  const surfaceNodes = useMemo<SurfaceElement[]>(
    () => (wfEls.length > 0 ? [...el.nodes, ...wfEls] : el.nodes),
    [el.nodes, wfEls],
  );
  const surfaceEdges = useMemo(() => (wfEdges.length > 0 ? [...el.edges, ...wfEdges] : el.edges), [el.edges, wfEdges]);
  const restore = (n: CanvasNode) => nodeRestore(projectId, n.id).then(putNode, (e) => reportError('恢复卡片失败', e));

  const resizePanel = (e: React.MouseEvent) => {
    const startX = e.clientX;
    const start = panelWidth;
    const move = (m: MouseEvent) => setPanelWidth(Math.max(160, Math.min(520, start + m.clientX - startX)));
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <CanvasContext.Provider value={ctx}>
      <div className="canvas-screen" data-testid="canvas-screen">
        <div className="toolbar canvas-toolbar">
          <button onClick={props.onClose} data-testid="canvas-back">
            ← 项目
          </button>
          <span className="canvas-title" data-testid="canvas-title">
            {project.name}
          </span>
          {project.provisional && <span className="muted small">（快速画布，第一次改动后保存为项目）</span>}
          <div className="toolbar-spacer" />
          {(['text', 'images', 'section', 'bubble'] as NoteType[]).map((t) => (
            <button key={t} onClick={() => addNote(t)} data-testid={`add-note-${t}`}>
              + {NOTE_TYPE_TEXT[t]}
            </button>
          ))}
          <button onClick={() => setAsking('prompt')} data-testid="add-prompt">
            + 提示词卡
          </button>
          <button
            onClick={addWorkflowCard}
            disabled={!wf || wfReadOnly}
            title={wf ? undefined : '快速画布保存为项目后才能编辑工作流'}
            data-testid="workflow-add"
          >
            + 工作流卡片
          </button>
          <button
            onClick={() => (selectedCards().length > 0 ? setAsking('group') : notify('先选中要编组的卡片'))}
            data-testid="make-group"
          >
            编组
          </button>
          <select
            aria-label="视图"
            value={mode === 'canvas' ? 'canvas' : `timeline-${scope}`}
            onChange={(e) => {
              const v = e.target.value;
              if (v === 'canvas') setMode('canvas');
              else {
                setMode('timeline');
                setScope(v === 'timeline-all' ? 'all' : 'focused');
              }
            }}
            data-testid="view-mode"
          >
            <option value="canvas">画布</option>
            <option value="timeline-focused">时间线（当前线程）</option>
            <option value="timeline-all">时间线（全部卡片）</option>
          </select>
          <button
            className={panel === 'threads' ? 'tab active' : 'tab'}
            onClick={() => setPanel(panel === 'threads' ? null : 'threads')}
          >
            线程
          </button>
          <button
            className={panel === 'hidden' ? 'tab active' : 'tab'}
            onClick={() => setPanel(panel === 'hidden' ? null : 'hidden')}
            data-testid="hidden-toggle"
          >
            已隐藏 {hidden.length > 0 ? hidden.length : ''}
          </button>
          <button
            className={panel === 'workflow' ? 'tab active' : 'tab'}
            onClick={() => setPanel(panel === 'workflow' ? null : 'workflow')}
            data-testid="workflow-toggle"
          >
            工作流
          </button>
        </div>
        {refused && <SaveErrorBar refused={refused} onReload={reload} onDismiss={() => setRefused(null)} />}
        {wf && wfState?.error && (
          <div className="save-error" role="alert" data-testid="workflow-error">
            <span>{wfState.error}</span>
            {wfState.conflict ? (
              <button onClick={() => void wf.load()}>重新载入（放弃本地修改）</button>
            ) : (
              <button onClick={() => void wf.retry()}>重试</button>
            )}
            {wfState.conflict && <span className="muted small">重新载入前，修改仍保留在画布上</span>}
          </div>
        )}
        <div className="canvas-body">
          <LibraryPanel
            projectId={project.provisional ? null : projectId}
            version={libraryVersion}
            width={panelWidth}
            onShowOnCanvas={showOnCanvas}
            onImported={() => setLibraryVersion((v) => v + 1)}
          />
          <div className="panel-splitter" onMouseDown={resizePanel} onMouseUp={viewChanged} role="separator" />
          <div
            className="canvas-surface"
            ref={surface}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
            data-testid="canvas-surface"
          >
            {mode === 'timeline' ? (
              <Timeline nodes={snap.nodes} assets={assets} threads={snap.threads} scope={scope} focused={focused} />
            ) : (
              <ReactFlow<SurfaceElement>
                nodes={surfaceNodes}
                edges={surfaceEdges}
                isValidConnection={isValidConnection}
                onInit={onInit}
                nodeTypes={NODE_TYPES}
                onNodesChange={onNodesChange}
                onNodeDragStop={onDragStop}
                onConnect={onConnect}
                onEdgeContextMenu={onEdgeMenu}
                onSelectionChange={({ nodes }) => {
                  // Only a canvas card is stored as the active one; groups and workflow cards are not nodes.
                  const id = nodes.length === 1 && isCanvasCard(nodes[0]) ? nodes[0].id : null;
                  if (id !== active.current) {
                    active.current = id;
                    viewChanged();
                  }
                }}
                onMove={(_e, v) => {
                  viewport.current = v;
                  viewChanged();
                }}
                defaultViewport={initialViewport}
                minZoom={MIN_ZOOM}
                maxZoom={MAX_ZOOM}
                onlyRenderVisibleElements
                multiSelectionKeyCode={['Shift', 'Control', 'Meta']}
                deleteKeyCode={null}
                proOptions={{ hideAttribution: true }}
                fitView={false}
              >
                <Background gap={24} />
                <Controls showInteractive={false} />
              </ReactFlow>
            )}
          </div>
          {panel === 'threads' && (
            <aside className="canvas-side">
              <ThreadsPanel
                threads={snap.threads}
                focused={focused}
                onCreate={() => setAsking('thread')}
                onFocus={setFocused}
                onArchive={(t) => setThreadArchived(t, true)}
                onRestore={(t) => setThreadArchived(t, false)}
              />
            </aside>
          )}
          {panel === 'hidden' && (
            <aside className="canvas-side">
              <HiddenPanel hidden={hidden} assets={assets} onRestore={(n) => void restore(n)} />
            </aside>
          )}
          {panel === 'workflow' && (
            <aside className="canvas-side wide">
              <WorkflowPanel session={wf} />
            </aside>
          )}
        </div>
        {menu && <FloatingMenu at={menu.at} items={menu.items} testId={menu.testId} onClose={() => setMenu(null)} />}
        {asking === 'thread' && (
          <TextPrompt
            title="新建线程"
            label="线程名称"
            initial={`线程 ${snap.threads.length + 1}`}
            onSubmit={createThread}
            onCancel={() => setAsking(null)}
          />
        )}
        {asking === 'prompt' && (
          <TextPrompt
            title="新建提示词卡"
            label="提示词"
            confirm="添加"
            onSubmit={(t) => {
              setAsking(null);
              void addPrompt(t);
            }}
            onCancel={() => setAsking(null)}
          />
        )}
        {removing && (
          <RemoveAssetDialog
            asset={removing}
            onCancel={() => setRemoving(null)}
            onConfirm={(mode) => {
              setRemoving(null);
              deleteAssetWithMode(removing.id, mode, projectId).then(
                (r) => {
                  notify(
                    r.failed_moves.length > 0
                      ? `未能放回原位置：${r.failed_moves.join('、')}`
                      : mode === 'keep'
                        ? '图片已移出项目，仍保留在素材库'
                        : '图片已移出素材库',
                  );
                  setLibraryVersion((v) => v + 1);
                  reload();
                },
                (e) => reportError('移除图片失败', e),
              );
            }}
          />
        )}
        {asking === 'group' && <GroupDialog onSubmit={makeGroup} onCancel={() => setAsking(null)} />}
        <GenerationDialogs runner={runner} nodes={snap.nodes} />
        {editingGroup && (
          <GroupDialog
            editing={editingGroup}
            onSubmit={(name, role) => {
              const g = snapRef.current.groups.find((x) => x.id === editingGroup.id);
              setEditingGroup(null);
              if (g) sendGroup({ ...g, name, role });
            }}
            onCancel={() => setEditingGroup(null)}
          />
        )}
      </div>
    </CanvasContext.Provider>
  );
}

export default function CanvasScreen(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasInner {...props} />
    </ReactFlowProvider>
  );
}
