// The view of a canvas: pan and zoom, the active card, the focused thread, canvas or timeline, the
// library panel's width. Stored a moment after it settles, and at once when the canvas closes.
import { useReactFlow, type Viewport } from '@xyflow/react';
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { viewFlush, viewUpsert } from '../ipc/commands';
import type { Asset, CanvasView, CanvasViewInput } from '../ipc/types';
import { locateAsset } from './locate';
import type { CanvasRecords } from './useCanvasRecords';
import { clampZoom, ViewSaver } from './viewSaver';

const DEFAULT_PANEL_WIDTH = 240;

/** Groups and workflow cards are drawn on the surface but are not canvas cards. */
export const isCanvasCard = (x: { type?: string }) => x.type !== 'frame' && x.type !== 'workflow';

export function useCanvasView(records: Pick<CanvasRecords, 'project' | 'snapRef' | 'setEl'>, view0: CanvasView | null) {
  const flow = useReactFlow();
  const { project, snapRef, setEl } = records;
  const projectId = project.id;
  const [focused, setFocused] = useState<string | null>(view0?.focusedThreadId ?? null);
  const [mode, setMode] = useState(view0?.viewMode ?? 'canvas');
  const [scope, setScope] = useState(view0?.timelineScope ?? 'focused');
  const [panelWidth, setPanelWidth] = useState(view0?.sourcePanelWidth ?? DEFAULT_PANEL_WIDTH);
  const [initialViewport] = useState<Viewport>(() => ({
    x: view0?.panX ?? 0,
    y: view0?.panY ?? 0,
    zoom: clampZoom(view0?.zoom ?? 1),
  }));
  const viewport = useRef<Viewport>(initialViewport);
  const active = useRef<string | null>(view0?.activeNodeId ?? null);
  const surfaceRef = useRef<HTMLDivElement>(null);

  const viewInput = useCallback(
    (): CanvasViewInput => ({
      projectId,
      panX: viewport.current.x,
      panY: viewport.current.y,
      zoom: clampZoom(viewport.current.zoom),
      sourcePanelWidth: panelWidth,
      workspaceWidth: surfaceRef.current?.parentElement?.clientWidth ?? null,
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

  // Only a canvas card is stored as the active one; groups and workflow cards are not nodes.
  const selectionChanged = (nodes: { id: string; type?: string }[]) => {
    const id = nodes.length === 1 && isCanvasCard(nodes[0]) ? nodes[0].id : null;
    if (id !== active.current) {
      active.current = id;
      viewChanged();
    }
  };
  const moved = (v: Viewport) => {
    viewport.current = v;
    viewChanged();
  };

  const resizePanel = (e: MouseEvent) => {
    const startX = e.clientX;
    const start = panelWidth;
    const move = (m: globalThis.MouseEvent) => setPanelWidth(Math.max(160, Math.min(520, start + m.clientX - startX)));
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  /** The middle of the surface on the canvas, where new cards go. */
  const centre = useCallback(() => {
    const r = surfaceRef.current?.getBoundingClientRect();
    return flow.screenToFlowPosition({
      x: (r?.left ?? 0) + (r?.width ?? 800) / 2,
      y: (r?.top ?? 0) + (r?.height ?? 600) / 2,
    });
  }, [flow]);
  /** Where a menu opened by a gesture on the surface shows: near the top, in the middle. */
  const menuSpot = useCallback(() => {
    const rect = surfaceRef.current?.getBoundingClientRect();
    return { x: (rect?.left ?? 0) + (rect?.width ?? 0) / 2, y: (rect?.top ?? 0) + 80 };
  }, []);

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
    [flow, setEl, snapRef],
  );

  /** A picture of the library panel: its card is centred when it lies on this canvas. */
  const showOnCanvas = (a: Asset) => {
    locateAsset(a.id).then(
      (loc) => {
        if (!loc || loc.projectId !== projectId || !centreOn(loc.nodeId))
          notify(loc ? '这张图片的卡片在另一个项目的画布上' : '这张图片还没有放到画布上');
      },
      (e) => reportError('查找卡片失败', e),
    );
  };

  return {
    focused,
    setFocused,
    mode,
    setMode,
    scope,
    setScope,
    panelWidth,
    initialViewport,
    surfaceRef,
    viewInput,
    viewChanged,
    selectionChanged,
    moved,
    resizePanel,
    centre,
    menuSpot,
    centreOn,
    showOnCanvas,
  };
}

export type CanvasViewState = ReturnType<typeof useCanvasView>;
