// The side list of 素材目录: views by tag and collection, a thousand and more in a large library.
// Only the rows in view are drawn, and the grid's scrolling never redraws the list.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { CatalogFilter, CatalogOverview, FolderRecord } from '../ipc/types';
import { UNTAGGED } from './catalogModel';

export const SIDE_ROW = 28;
const OVERSCAN = 8;

type Pick = (patch: Partial<CatalogFilter>) => void;

type Row =
  | { kind: 'heading'; text: string }
  | { kind: 'note'; text: string }
  | {
      kind: 'view';
      view: 'all' | 'tags' | 'collections';
      id: string | null;
      label: string;
      count?: number | string;
      title?: string;
      depth?: number;
      testId?: string;
    };

/** How deep each collection hangs, following parents up to 16 levels (a loop stops there). */
export function collectionDepths(collections: readonly FolderRecord[]): Map<string, number> {
  const parent = new Map(collections.map((c) => [c.id, c.parent_id]));
  const depth = new Map<string, number>();
  for (const c of collections) {
    let d = 0;
    for (let p = c.parent_id; p && d < 16; p = parent.get(p) ?? null) d++;
    depth.set(c.id, d);
  }
  return depth;
}

function rowsOf(overview: CatalogOverview | null): Row[] {
  const tags = overview?.catalog.tags ?? [];
  const collections = overview?.catalog.collections ?? [];
  const depth = collectionDepths(collections);
  const rows: Row[] = [
    { kind: 'view', view: 'all', id: null, label: '全部素材' },
    { kind: 'heading', text: '标签' },
    {
      kind: 'view',
      view: 'tags',
      id: UNTAGGED,
      label: '未打标签',
      count: overview?.untagged ?? '',
      testId: 'catalog-untagged',
    },
  ];
  for (const t of tags)
    rows.push({
      kind: 'view',
      view: 'tags',
      id: t.id,
      label: t.name,
      count: t.count,
      title: t.description,
      testId: 'catalog-tag',
    });
  rows.push({ kind: 'heading', text: '集合' });
  if (collections.length === 0) rows.push({ kind: 'note', text: '还没有集合' });
  for (const c of collections)
    rows.push({
      kind: 'view',
      view: 'collections',
      id: c.id,
      label: c.name,
      depth: depth.get(c.id) ?? 0,
      testId: 'catalog-collection',
    });
  return rows;
}

export const CatalogSide = memo(function CatalogSide(props: {
  overview: CatalogOverview | null;
  activeKind: string;
  activeId: string | null;
  onPick: Pick;
}) {
  const rows = useMemo(() => rowsOf(props.overview), [props.overview]);
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  const measure = useCallback(() => {
    const el = box.current;
    if (el) setView({ top: el.scrollTop, height: el.clientHeight });
  }, []);
  useEffect(() => {
    measure();
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);

  const first = Math.max(0, Math.floor(view.top / SIDE_ROW) - OVERSCAN);
  const last = Math.min(rows.length - 1, Math.ceil((view.top + view.height) / SIDE_ROW) + OVERSCAN);
  const drawn = [];
  for (let i = first; i <= last; i++) {
    const r = rows[i];
    const style = { top: i * SIDE_ROW, height: SIDE_ROW };
    if (r.kind === 'heading')
      drawn.push(
        <div key={i} className="catalog-heading" style={style}>
          {r.text}
        </div>,
      );
    else if (r.kind === 'note')
      drawn.push(
        <div key={i} className="muted small catalog-note" style={style}>
          {r.text}
        </div>,
      );
    else
      drawn.push(
        <button
          key={i}
          className={props.activeKind === r.view && props.activeId === r.id ? 'active' : ''}
          style={{ ...style, paddingLeft: 8 + (r.depth ?? 0) * 14 }}
          data-testid={r.testId}
          title={r.title ?? r.label}
          onClick={() => props.onPick({ kind: r.view, id: r.id })}
        >
          <span className="catalog-label">{r.label}</span>
          {r.count !== undefined && (
            <>
              {' '}
              <span className="muted">{r.count}</span>
            </>
          )}
        </button>,
      );
  }

  return (
    <aside className="catalog-side">
      <h2>素材目录</h2>
      <div ref={box} className="catalog-side-scroll" data-testid="catalog-side" onScroll={measure}>
        <div className="catalog-side-rows" style={{ height: rows.length * SIDE_ROW }}>
          {drawn}
        </div>
      </div>
    </aside>
  );
});
