// The thumbnail grid: only the rows on screen exist in the page, so 100,000 assets scroll as
// smoothly as 100. The keyboard moves a focus among the cards, a drag on empty space draws a
// selection rectangle, and cards can be dragged onto the sidebar.
import {
  memo,
  useCallback,
  useEffect,
  useEffectEvent,
  useLayoutEffect,
  useRef,
  useState,
  type DragEvent,
  type MouseEvent,
  type PointerEvent,
} from 'react';
import { openModals } from '../common/Modal';
import { IMAGE_EXTS, isVideo, VIDEO_EXTS } from '../common/mediaKind';
import { useStore } from '../common/store';
import { layerAssetIds, useLayerAssetIds } from '../layers/layerAssets';
import { CapturedLabels } from '../sourceBrowser/CapturedLabels';
import { convertFileSrc } from '../ipc/client';
import type { Asset } from '../ipc/types';
import {
  cardPosition,
  cardsInRect,
  gridLayout,
  isMoveKey,
  moveFocus,
  rectBetween,
  scrollToShow,
  visibleRows,
  type Rect,
} from './grid';

/** The type under which dragged cards carry their asset ids (a JSON array). */
export const ASSET_DRAG_TYPE = 'application/x-quorvelle-assets';

export { isVideo };

export function thumbnailSrc(a: Asset): string | null {
  try {
    if (a.thumb_path) return convertFileSrc(a.thumb_path);
    if (a.store_path && IMAGE_EXTS.has((a.ext ?? '').toLowerCase())) return convertFileSrc(a.store_path);
  } catch {
    return null;
  }
  return null;
}

/** The stored file itself, for the views that show a picture large; null when it is no picture or video. */
export function fullSrc(a: Asset): string | null {
  const ext = (a.ext ?? '').toLowerCase();
  if (!a.store_path || !(IMAGE_EXTS.has(ext) || VIDEO_EXTS.has(ext))) return null;
  try {
    return convertFileSrc(a.store_path);
  } catch {
    return null;
  }
}

export type ThumbFit = 'cover' | 'contain';

const Card = memo(function Card(props: {
  asset: Asset;
  selected: boolean;
  cursor: boolean;
  tabStop: boolean;
  size: number;
  left: number;
  top: number;
  onClick: (a: Asset, e: MouseEvent) => void;
  onOpen: (a: Asset) => void;
  onFocus: (a: Asset) => void;
  onDragStart: (a: Asset, e: DragEvent) => void;
  /** Pictures in the card's generation group, when it has one. */
  group?: number;
  onGroup?: (a: Asset) => void;
  captioned?: boolean;
}) {
  const { asset: a } = props;
  // The address that failed to load; a new one (a thumbnail made later) is tried.
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);
  const wanted = thumbnailSrc(a);
  const src = wanted === brokenSrc ? null : wanted;
  const layered = useStore(layerAssetIds).has(a.id);
  return (
    <div
      className={`card-cell${props.selected ? ' selected' : ''}${props.cursor ? ' cursor' : ''}`}
      style={{ left: props.left, top: props.top, width: props.size }}
      role="option"
      aria-selected={props.selected}
      aria-label={a.name}
      tabIndex={props.tabStop ? 0 : -1}
      draggable
      data-testid="asset-card"
      data-asset-id={a.id}
      data-name={a.name}
      onClick={(e) => props.onClick(a, e)}
      onDoubleClick={() => props.onOpen(a)}
      onFocus={() => props.onFocus(a)}
      onDragStart={(e) => props.onDragStart(a, e)}
    >
      <div className="thumb" style={{ height: props.size }}>
        {src ? (
          <img src={src} alt="" loading="lazy" decoding="async" draggable={false} onError={() => setBrokenSrc(src)} />
        ) : (
          <span className="thumb-ext">{(a.ext ?? '?').toUpperCase()}</span>
        )}
        {props.captioned && (
          <span className="captioned-mark" data-testid="captioned-mark">
            已反推
          </span>
        )}
        {props.group !== undefined && (
          <button
            className="group-badge"
            data-testid="group-badge"
            title="选择整组"
            aria-label={`选择整组（${props.group} 张）`}
            onClick={(e) => {
              e.stopPropagation();
              props.onGroup?.(a);
            }}
          >
            {props.group}
          </button>
        )}
        {layered && (
          <span className="layer-badge" data-testid="layer-badge" title="有分层工程">
            图层
          </span>
        )}
        {props.selected && (
          <span className="check" aria-hidden="true">
            ✓
          </span>
        )}
      </div>
      <div className="card-name" title={a.name}>
        {a.name}
      </div>
      <CapturedLabels assetId={a.id} />
    </div>
  );
});

interface BoxDrag {
  start: { x: number; y: number };
  client: { x: number; y: number };
  base: ReadonlySet<string> | null;
  additive: boolean;
  moved: boolean;
}

// How close to the top or bottom edge a selection drag scrolls the grid, and how fast.
const EDGE = 28;
const EDGE_SPEED = 18;

export function AssetGrid(props: {
  assets: Asset[];
  selected: ReadonlySet<string>;
  /** The card the keyboard is on. */
  cursorId: string | null;
  thumbSize: number;
  fit: ThumbFit;
  onClick: (a: Asset, e: MouseEvent) => void;
  onOpen: (a: Asset) => void;
  /** An arrow, Home or End moved the focus to `a`; `extend` when Shift was held. */
  onCursor: (a: Asset, extend: boolean) => void;
  /** A card took the focus some other way (Tab, a click): the keys go on from there. */
  onFocusCard: (a: Asset) => void;
  /** Space on a card. */
  onPreview: (a: Asset) => void;
  /** Enter on a card. */
  onDetail: (a: Asset) => void;
  /** The cards inside the selection rectangle; `base` is the selection to add them to (Ctrl/Shift held). */
  onBoxSelect: (ids: string[], base: ReadonlySet<string> | null) => void;
  /** Ctrl+wheel: one step larger (1) or smaller (-1). */
  onZoom: (step: number) => void;
  onNeedMore: () => void;
  /** Changes with every page load, so that a page that added no card still asks for the next. */
  pages?: number;
  /** Sizes of the generation groups of cards, by asset id. */
  groups?: ReadonlyMap<string, Asset[]>;
  onSelectGroup?: (a: Asset) => void;
  /** Pictures with a caption, marked 已反推. */
  captioned?: ReadonlySet<string>;
  /** The cards drawn now, after every scroll or change. */
  onShown?: (assets: Asset[]) => void;
}) {
  useLayerAssetIds();
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 800, height: 600 });
  const [scrollTop, setScrollTop] = useState(0);
  const [focusTick, setFocusTick] = useState(0);
  const [rect, setRect] = useState<Rect | null>(null);
  const [dragging, setDragging] = useState(false);
  const drag = useRef<BoxDrag | null>(null);
  const frame = useRef(0);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const { assets, cursorId } = props;
  const layout = gridLayout(size.width, assets.length, props.thumbSize);
  const [first, last] = visibleRows(layout, scrollTop, size.height);

  // Ask for the next page when the view comes within two screens of the end.
  const nearEnd = scrollTop + size.height * 3 >= layout.height;
  const { onNeedMore } = props;
  useEffect(() => {
    if (nearEnd) onNeedMore();
  }, [nearEnd, assets.length, props.pages, onNeedMore]);

  /** Scrolls so that card `index` is whole in view, rendering its row in this very update. */
  const reveal = (index: number) => {
    const el = box.current;
    if (!el) return;
    const top = scrollToShow(layout, index, el.scrollTop, el.clientHeight);
    if (top === el.scrollTop) return;
    el.scrollTop = top;
    setScrollTop(top);
  };

  // Keys reach the grid from a card or, when nothing has the focus (after a dialog closed on a
  // card that is gone), from the page itself; never from a field, a button or a dialog.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || openModals.get() > 0) return;
    const target = e.target as Node | null;
    const inGrid = !!target && !!box.current?.contains(target);
    if (!inGrid && target !== document.body && target !== document.documentElement) return;
    const at = cursorId ? assets.findIndex((a) => a.id === cursorId) : -1;
    if (isMoveKey(e.key)) {
      const next = moveFocus(at, e.key, layout.columns, assets.length);
      if (next === null) return;
      e.preventDefault();
      reveal(next);
      props.onCursor(assets[next], e.shiftKey);
      setFocusTick((t) => t + 1);
    } else if (e.key === ' ' && at >= 0) {
      e.preventDefault();
      props.onPreview(assets[at]);
    } else if (e.key === 'Enter' && at >= 0) {
      e.preventDefault();
      props.onDetail(assets[at]);
    }
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    document.addEventListener('keydown', listener);
    return () => document.removeEventListener('keydown', listener);
  }, []);

  // The keyboard's card takes the focus when it changes, unless the user is somewhere else (a
  // field, the detail panel): then only its ring moves.
  useLayoutEffect(() => {
    const grid = box.current;
    if (!grid || !cursorId) return;
    const active = document.activeElement;
    if (active && active !== document.body && !grid.contains(active)) return;
    for (const card of grid.querySelectorAll<HTMLElement>('[data-asset-id]')) {
      if (card.dataset.assetId === cursorId) {
        if (card !== active) card.focus({ preventScroll: true });
        return;
      }
    }
  }, [cursorId, focusTick]);

  const zoom = useEffectEvent((e: WheelEvent) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    if (e.deltaY !== 0) props.onZoom(e.deltaY < 0 ? 1 : -1);
  });
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // Not passive: Ctrl+wheel must not zoom the whole page.
    const listener = (e: WheelEvent) => zoom(e);
    el.addEventListener('wheel', listener, { passive: false });
    return () => el.removeEventListener('wheel', listener);
  }, []);

  const toCanvas = (client: { x: number; y: number }) => {
    const el = box.current!;
    const r = el.getBoundingClientRect();
    return { x: client.x - r.left + el.scrollLeft, y: client.y - r.top + el.scrollTop };
  };
  const updateBox = (d: BoxDrag) => {
    const at = toCanvas(d.client);
    if (!d.moved && Math.hypot(at.x - d.start.x, at.y - d.start.y) < 4) return;
    d.moved = true;
    const r = rectBetween(d.start, at);
    setRect(r);
    props.onBoxSelect(
      cardsInRect(layout, r, assets.length).map((i) => assets[i].id),
      d.base,
    );
  };

  // While a rectangle is drawn near the top or bottom edge, the grid scrolls under it.
  const edgeScroll = useEffectEvent(() => {
    const el = box.current;
    const d = drag.current;
    if (!el || !d) return;
    const r = el.getBoundingClientRect();
    const step = d.client.y < r.top + EDGE ? -EDGE_SPEED : d.client.y > r.bottom - EDGE ? EDGE_SPEED : 0;
    if (step === 0) return;
    const before = el.scrollTop;
    el.scrollTop = before + step;
    if (el.scrollTop === before) return;
    setScrollTop(el.scrollTop);
    updateBox(d);
  });
  useEffect(() => {
    if (!dragging) return;
    let id = 0;
    const tick = () => {
      edgeScroll();
      id = requestAnimationFrame(tick);
    };
    id = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(id);
  }, [dragging]);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    const el = box.current;
    if (!el || e.button !== 0 || (e.target as HTMLElement).closest('[data-asset-id]')) return;
    // A press on the scroll bar is not on the grid.
    if (e.clientX >= el.getBoundingClientRect().left + el.clientWidth) return;
    e.preventDefault();
    el.setPointerCapture?.(e.pointerId);
    const additive = e.ctrlKey || e.metaKey || e.shiftKey;
    const client = { x: e.clientX, y: e.clientY };
    drag.current = { start: toCanvas(client), client, base: additive ? props.selected : null, additive, moved: false };
    setDragging(true);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    d.client = { x: e.clientX, y: e.clientY };
    updateBox(d);
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    setDragging(false);
    setRect(null);
    // A plain click on empty space clears the selection.
    if (d && !d.moved && !d.additive) props.onBoxSelect([], null);
  };

  const { selected } = props;
  // Cards keep one handler across renders (they redraw only when their own props change), so it
  // reads the cards and the selection of the latest render.
  const latest = useRef({ assets, selected });
  useLayoutEffect(() => {
    latest.current = { assets, selected };
  });
  const onDragStart = useCallback((a: Asset, e: DragEvent) => {
    const { assets: all, selected: chosen } = latest.current;
    // A selected card takes the whole selection along; any other card goes alone.
    const ids = chosen.has(a.id) ? all.filter((x) => chosen.has(x.id)).map((x) => x.id) : [a.id];
    e.dataTransfer.clearData();
    e.dataTransfer.setData(ASSET_DRAG_TYPE, JSON.stringify(ids));
    e.dataTransfer.effectAllowed = 'copyMove';
  }, []);

  let tabStop = cursorId;
  const cells: { a: Asset; left: number; top: number }[] = [];
  for (let row = first; row <= last; row++) {
    for (let col = 0; col < layout.columns; col++) {
      const i = row * layout.columns + col;
      if (i >= assets.length) break;
      const a = assets[i];
      const { left, top } = cardPosition(layout, i);
      cells.push({ a, left, top });
    }
  }
  const { onShown } = props;
  const shownKey = cells.map((c) => c.a.id).join('\n');
  useEffect(() => {
    onShown?.(cells.map((c) => c.a));
    // The drawn cards are named by their ids.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, onShown]);
  // Tab reaches the grid on the keyboard's card, or on the first card in view.
  if (!cells.some((c) => c.a.id === tabStop)) tabStop = cells[0]?.a.id ?? null;

  return (
    <div
      className={`grid-scroll fit-${props.fit}`}
      ref={box}
      role="listbox"
      aria-multiselectable="true"
      aria-label="素材"
      data-testid="asset-grid"
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        cancelAnimationFrame(frame.current);
        frame.current = requestAnimationFrame(() => setScrollTop(top));
      }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
    >
      <div className="grid-canvas" style={{ height: layout.height }}>
        {cells.map(({ a, left, top }) => (
          <Card
            key={a.id}
            asset={a}
            selected={selected.has(a.id)}
            cursor={cursorId === a.id}
            tabStop={tabStop === a.id}
            size={layout.cell}
            left={left}
            top={top}
            onClick={props.onClick}
            onOpen={props.onOpen}
            onFocus={props.onFocusCard}
            onDragStart={onDragStart}
            group={props.groups?.get(a.id)?.length}
            onGroup={props.onSelectGroup}
            captioned={props.captioned?.has(a.id)}
          />
        ))}
        {rect && (
          <div
            className="marquee"
            data-testid="marquee"
            style={{ left: rect.left, top: rect.top, width: rect.right - rect.left, height: rect.bottom - rect.top }}
          />
        )}
      </div>
    </div>
  );
}
