// 素材目录: the whole library by tag, collection and colour, one filter at a time. The grid and the
// side list draw only the rows in view; the grid asks for the pages of 240 those rows need;
// select-all asks for the ids alone; a colour first runs a colour pass over the view, with
// progress and a stop.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { convertFileSrc } from '../ipc/client';
import { catalogIds, catalogOverview, catalogPage, catalogPrepareColors } from '../ipc/commands';
import type { Asset, CatalogFilter, CatalogOverview } from '../ipc/types';
import { errorText } from '../ipc/transport';
import {
  allIds,
  COLORS,
  emptyFilter,
  moveIndex,
  PAGE,
  pagesFor,
  runColorPass,
  withQuery,
  type ColorPass,
} from './catalogModel';
import { CatalogSide } from './CatalogSide';
import './catalog.css';
import { ErrorText } from '../common/ErrorText';

const CELL = 132;
const OVERSCAN = 2;

export function CatalogBrowser(props: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  useModalLayer(box, props.onClose);
  const [filter, setFilter] = useState<CatalogFilter>(emptyFilter);
  const [search, setSearch] = useState('');
  const [overview, setOverview] = useState<CatalogOverview | null>(null);
  const [pages, setPages] = useState<Map<number, Asset[]>>(new Map());
  const asked = useRef(new Set<number>());
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [selecting, setSelecting] = useState(false);
  const [focus, setFocus] = useState(-1);
  const [colorPass, setColorPass] = useState<(ColorPass & { bucket: string }) | null>(null);
  const stopColors = useRef(false);
  const grid = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600, width: 800 });
  // Replies for a filter that is no longer shown are dropped.
  const generation = useRef(0);

  const total = overview?.total ?? 0;
  const columns = Math.max(1, Math.floor(view.width / CELL));
  const rows = Math.ceil(total / columns);
  const firstRow = Math.max(0, Math.floor(view.top / CELL) - OVERSCAN);
  const lastRow = Math.min(rows - 1, Math.ceil((view.top + view.height) / CELL) + OVERSCAN);

  // A new filter starts from an empty grid and selection.
  const [shown, setShown] = useState(filter);
  if (shown !== filter) {
    setShown(filter);
    setPages(new Map());
    setSelected(new Set());
    setFocus(-1);
    setError(null);
  }
  useEffect(() => {
    const g = ++generation.current;
    asked.current = new Set();
    if (grid.current) grid.current.scrollTop = 0;
    catalogOverview({ filter }).then(
      (o) => g === generation.current && setOverview(o),
      (e: unknown) => g === generation.current && setError(errorText(e)),
    );
  }, [filter]);

  const measure = useCallback(() => {
    const el = grid.current;
    if (el) setView({ top: el.scrollTop, height: el.clientHeight, width: el.clientWidth });
  }, []);
  useEffect(() => {
    measure();
    const el = grid.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);

  // The pages the rows in view need, each asked once per filter.
  useEffect(() => {
    if (!overview || total === 0) return;
    const g = generation.current;
    for (const p of pagesFor(firstRow * columns, Math.min(total - 1, (lastRow + 1) * columns - 1), asked.current)) {
      asked.current.add(p);
      catalogPage({ filter, offset: p * PAGE, limit: PAGE }).then(
        (assets) => g === generation.current && setPages((m) => new Map(m).set(p, assets)),
        (e: unknown) => {
          asked.current.delete(p);
          if (g === generation.current) setError(errorText(e));
        },
      );
    }
  }, [overview, filter, firstRow, lastRow, columns, total]);

  const assetAt = (i: number) => pages.get(Math.floor(i / PAGE))?.[i % PAGE];

  const pick = useCallback((patch: Partial<CatalogFilter>) => setFilter((f) => ({ ...f, ...patch })), []);

  const chooseColor = async (bucket: string | null) => {
    if (bucket === null || bucket === filter.color) {
      pick({ color: null });
      return;
    }
    stopColors.current = false;
    setColorPass({ bucket, calls: 0, updated: 0, failed: 0, stopped: false });
    try {
      const pass = await runColorPass(
        (after) => catalogPrepareColors({ filter: { ...filter, color: null }, after }),
        (p) => setColorPass({ ...p, bucket }),
        () => stopColors.current,
      );
      if (!pass.stopped) pick({ color: bucket });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setColorPass(null);
    }
  };

  const selectAll = async () => {
    setSelecting(true);
    const g = generation.current;
    try {
      const ids = await allIds(total, (offset, limit) => catalogIds({ filter, offset, limit }));
      if (g === generation.current) setSelected(new Set(ids));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSelecting(false);
    }
  };

  const toggle = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const onGridKey = (e: KeyboardEvent) => {
    if (e.key === ' ' || e.key === 'Enter') {
      const a = assetAt(focus);
      if (a) {
        e.preventDefault();
        toggle(a.id);
      }
      return;
    }
    const next = moveIndex(focus, e.key, columns, total);
    if (next === focus) return;
    e.preventDefault();
    setFocus(next);
    const el = grid.current;
    const top = Math.floor(next / columns) * CELL;
    if (el && top < el.scrollTop) el.scrollTop = top;
    else if (el && top + CELL > el.scrollTop + el.clientHeight) el.scrollTop = top + CELL - el.clientHeight;
  };

  const tiles = [];
  for (let r = firstRow; r <= lastRow; r++)
    for (let c = 0; c < columns; c++) {
      const i = r * columns + c;
      if (i >= total) break;
      const a = assetAt(i);
      tiles.push(
        <div
          key={i}
          className={`catalog-tile${a && selected.has(a.id) ? ' selected' : ''}${i === focus ? ' focused' : ''}`}
          style={{ top: r * CELL, left: c * CELL }}
          data-testid="catalog-tile"
          data-index={i}
          title={a?.name}
          onClick={() => {
            setFocus(i);
            if (a) toggle(a.id);
          }}
        >
          {a?.thumb_path ? <img src={convertFileSrc(a.thumb_path)} alt={a.name} draggable={false} /> : null}
          <span className="catalog-name">{a?.name ?? ''}</span>
        </div>,
      );
    }

  return (
    <div className="catalog-backdrop">
      <div
        ref={box}
        className="catalog-screen"
        role="dialog"
        aria-modal="true"
        aria-label="素材目录"
        data-testid="catalog-screen"
        tabIndex={-1}
      >
        <CatalogSide overview={overview} activeKind={filter.kind} activeId={filter.id} onPick={pick} />
        <section className="catalog-main">
          <div className="toolbar catalog-filters">
            <select aria-label="类型" value={filter.media} onChange={(e) => pick({ media: e.target.value })}>
              <option value="images">图片</option>
              <option value="videos">视频</option>
            </select>
            <input
              type="search"
              aria-label="按名称搜索"
              placeholder="按名称搜索，回车确认"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && setFilter((f) => withQuery(f, search))}
            />
            <select
              aria-label="来源"
              value={filter.generated === null ? '' : String(filter.generated)}
              onChange={(e) => pick({ generated: e.target.value === '' ? null : e.target.value === 'true' })}
            >
              <option value="">全部来源</option>
              <option value="true">生成的</option>
              <option value="false">非生成的</option>
            </select>
            <div className="catalog-colors" role="group" aria-label="颜色">
              {COLORS.map((c) => (
                <button
                  key={c.bucket}
                  className={`catalog-swatch${filter.color === c.bucket ? ' active' : ''}`}
                  style={{ background: c.hex }}
                  aria-label={c.name}
                  aria-pressed={filter.color === c.bucket}
                  title={filter.color === c.bucket ? `取消「${c.name}」` : `只看${c.name}色`}
                  disabled={colorPass !== null}
                  onClick={() => void chooseColor(c.bucket)}
                />
              ))}
            </div>
            <div className="toolbar-spacer" />
            <span className="muted" data-testid="catalog-total">
              {total} 项{selected.size > 0 ? ` · 已选 ${selected.size}` : ''}
            </span>
            <button disabled={selecting || total === 0} onClick={() => void selectAll()}>
              {selecting ? '正在全选…' : '全选'}
            </button>
            {selected.size > 0 && <button onClick={() => setSelected(new Set())}>取消选择</button>}
            <button onClick={props.onClose}>关闭</button>
          </div>
          {colorPass && (
            <div className="catalog-progress" data-testid="catalog-color-progress">
              正在准备颜色：已处理 {colorPass.updated + colorPass.failed} 张
              {colorPass.failed > 0 ? `，${colorPass.failed} 张无法读取` : ''}
              <button onClick={() => (stopColors.current = true)}>停止</button>
            </div>
          )}
          {error && (
            <div className="error-box" role="alert" data-testid="catalog-error">
              <ErrorText text={error} />
            </div>
          )}
          <div
            ref={grid}
            className="catalog-grid"
            tabIndex={0}
            aria-label="素材"
            data-testid="catalog-grid"
            onScroll={measure}
            onKeyDown={onGridKey}
          >
            <div className="catalog-canvas" style={{ height: rows * CELL }}>
              {tiles}
            </div>
            {overview && total === 0 && <div className="muted catalog-empty">这个视图里没有素材</div>}
          </div>
        </section>
      </div>
    </div>
  );
}
