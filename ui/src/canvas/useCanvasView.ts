// The view of a canvas: pan and zoom, the active card, the focused thread, canvas or timeline, the
// library panel's width. Stored a moment after it settles, and at once when the canvas closes.
import { trackSave } from '../common/pendingSaves';
import { getViewportForBounds, useReactFlow, type Viewport } from '@xyflow/react';
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { viewFlush, viewUpsert } from '../ipc/commands';
import type { Asset, CanvasView, CanvasViewInput } from '../ipc/types';
import { locateAsset } from './locate';
import { boundsOf, insideOf, placeNear, recordRects, type Placement, type Rect } from './placement';
import type { CanvasRecords } from './useCanvasRecords';
import { clampZoom, MAX_ZOOM, MIN_ZOOM, ViewSaver } from './viewSaver';

const DEFAULT_PANEL_WIDTH = 240;
// Fitting a single small card should not blow it up past a comfortable reading size.
const FIT_MAX_ZOOM = 1.5;
// A margin on each side, as a share of the surface: a bare number would be pixels.
const FIT_PADDING = '8%';

/** Groups and workflow cards are drawn on the surface but are not canvas cards. */
export const isCanvasCard = (x: { type?: string }) => x.type !== 'frame' && x.type !== 'workflow';

export function useCanvasView(records: Pick<CanvasRecords, 'project' | 'snapRef' | 'setEl'>, view0: CanvasView | null) {
  const flow = useReactFlow();
  const { project, snapRef, setEl } = records;
  const projectId = project.id;
  const [focused, setFocused] = useState<string | null>(view0?.focusedThreadId ?? null);
  const [mode, setModeState] = useState(view0?.viewMode ?? 'canvas');
  const [scope, setScope] = useState(view0?.timelineScope ?? 'focused');
  const [panelWidth, setPanelWidth] = useState(view0?.sourcePanelWidth ?? DEFAULT_PANEL_WIDTH);
  const [initialViewport, setInitialViewport] = useState<Viewport>(() => ({
    x: view0?.panX ?? 0,
    y: view0?.panY ?? 0,
    zoom: clampZoom(view0?.zoom ?? 1),
  }));
  const viewport = useRef<Viewport>(initialViewport);
  // When the person last panned or zoomed (ms); moves the page makes itself do not count.
  const personMovedAt = useRef(0);
  // The surface is drawn anew after the timeline: it opens where the person left it.
  const setMode = useCallback((m: typeof mode) => {
    if (m !== 'canvas') setInitialViewport(viewport.current);
    setModeState(m);
  }, []);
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
    () =>
      new ViewSaver({
        upsert: (v) => trackSave(viewUpsert(v)),
        flush: (v) => trackSave(viewFlush(v)),
        onError: (e) => reportError('保存画布视图失败', e),
      }),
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
  const moved = useCallback(
    (v: Viewport, byPerson = false) => {
      if (byPerson) personMovedAt.current = Date.now();
      const same = v.x === viewport.current.x && v.y === viewport.current.y && v.zoom === viewport.current.zoom;
      viewport.current = v;
      if (!same) viewChanged();
    },
    [viewChanged],
  );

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

  /** The part of the canvas the surface shows now, in canvas units. */
  const visibleRect = useCallback((): Rect => {
    const r = surfaceRef.current?.getBoundingClientRect();
    const v = viewport.current;
    return {
      x: -v.x / v.zoom,
      y: -v.y / v.zoom,
      width: (r?.width ?? 800) / v.zoom,
      height: (r?.height ?? 600) / v.zoom,
    };
  }, []);

  const goTo = useCallback(
    (v: Viewport) => {
      void flow.setViewport(v);
      moved(v);
    },
    [flow, moved],
  );

  /** Shows all of `bounds` (as much as the smallest zoom allows), centred. */
  const fitTo = useCallback(
    (bounds: Rect | null) => {
      if (!bounds) return;
      const r = surfaceRef.current?.getBoundingClientRect();
      if (!r || r.width === 0 || r.height === 0) return;
      goTo(getViewportForBounds(bounds, r.width, r.height, MIN_ZOOM, Math.min(MAX_ZOOM, FIT_MAX_ZOOM), FIT_PADDING));
    },
    [goTo],
  );
  /**
   * Every card and group, whether drawn yet or not; `more` are the workflow cards, which share the
   * surface but are not canvas records.
   */
  const fitAll = useCallback(
    (more: Rect[] = []) => fitTo(boundsOf([...recordRects(snapRef.current), ...more])),
    [fitTo, snapRef],
  );
  /** The selected cards and groups (and the selected ones of `more`); nothing when nothing is selected. */
  const fitSelection = useCallback(
    (ids: string[], more: Rect[] = []) => {
      if (ids.length === 0) return notify('先选中要查看的卡片');
      fitTo(boundsOf([...recordRects(snapRef.current, new Set(ids)), ...more]));
    },
    [fitTo, snapRef],
  );

  /** Moves the view, keeping its zoom, so that `r` lies in it; nothing when it already does. */
  const reveal = useCallback(
    (r: Rect) => {
      if (insideOf(visibleRect(), r)) return;
      const rect = surfaceRef.current?.getBoundingClientRect();
      const zoom = viewport.current.zoom;
      const w = rect?.width ?? 800;
      const h = rect?.height ?? 600;
      goTo({ x: w / 2 - (r.x + r.width / 2) * zoom, y: h / 2 - (r.y + r.height / 2) * zoom, zoom });
    },
    [goTo, visibleRect],
  );

  /** Shows `r`: centred at the present zoom when it fits there, else fitted whole. */
  const showRect = useCallback(
    (r: Rect) => {
      const seen = visibleRect();
      if (r.width <= seen.width && r.height <= seen.height) reveal(r);
      else fitTo(r);
    },
    [fitTo, reveal, visibleRect],
  );

  /**
   * Where a new card of `size` goes: in the visible part of the canvas, clear of `obstacles`,
   * near the middle; when the view is full, the nearest free place, which the caller reveals.
   */
  const placeNew = useCallback(
    (size: { width: number; height: number }, obstacles: Rect[]): Placement => {
      const seen = visibleRect();
      // A margin on screen keeps a new card off the surface's edges and the zoom buttons.
      const m = 24 / viewport.current.zoom;
      const inner = { x: seen.x + m, y: seen.y + m, width: seen.width - 2 * m, height: seen.height - 2 * m };
      return placeNear(size, inner, obstacles);
    },
    [visibleRect],
  );

  /**
   * A generated result the back end placed: brought into view when it lies outside it, unless
   * the person moved the view since the run began (`since`, ms), which says they look elsewhere.
   */
  const revealResult = useCallback(
    (r: Rect, since: number) => {
      if (personMovedAt.current > since) return;
      reveal(r);
    },
    [reveal],
  );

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
    visibleRect,
    fitAll,
    fitSelection,
    reveal,
    showRect,
    placeNew,
    revealResult,
  };
}

export type CanvasViewState = ReturnType<typeof useCanvasView>;
