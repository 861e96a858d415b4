// 项目素材总览: every project's pictures at once, from one library view. It reloads, after a
// pause, when the library or the projects change; a reply overtaken by a newer call is dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../../common/Modal';
import { convertFileSrc } from '../../ipc/client';
import { listCollections, listFolders, listLibraryView, onAssetsChanged, onProjectsChanged } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { Asset, FolderRecord, LibraryViewFilter } from '../../ipc/types';
import { COLOR_BUCKETS } from '../../common/colorBuckets';
import { EMPTY_FILTER, groupByProject, ignoredFields, layoutRows, sourceOf, type Section } from './overview';
import './overview.css';
import { ErrorText } from '../../common/ErrorText';

const RELOAD_MS = 300;
const CELL = 96;
const HEAD = 40;
const VIEW = 560;
const FIELD_TEXT: Record<keyof LibraryViewFilter, string> = {
  search: '搜索',
  smart: '智能查询',
  folderId: '文件夹',
  collectionId: '收藏集',
  color: '颜色',
};

/** The thumbnail only: the overview may show thousands of pictures. */
function thumbOf(a: Asset): string | null {
  if (!a.thumb_path) return null;
  try {
    return convertFileSrc(a.thumb_path);
  } catch {
    return null;
  }
}

export function ProjectOverview(props: { projects: { id: string; name: string }[]; onClose: () => void }) {
  const [filter, setFilter] = useState<LibraryViewFilter>(EMPTY_FILTER);
  const [read, setRead] = useState<{ sections: Section[]; total: number; count: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [folders, setFolders] = useState<FolderRecord[]>([]);
  const [collections, setCollections] = useState<FolderRecord[]>([]);
  const [top, setTop] = useState(0);
  const [width, setWidth] = useState(800);
  const box = useRef<HTMLDivElement>(null);
  const call = useRef(0);
  const { projects } = props;

  useEffect(() => {
    listFolders().then(setFolders, () => {});
    listCollections().then(setCollections, () => {});
  }, []);

  useEffect(() => {
    const me = ++call.current;
    const stale = () => me !== call.current;
    listLibraryView(filter)
      .then(async (view) => {
        if (stale()) return;
        const sections = await groupByProject(view, projects, stale);
        if (!sections || stale()) return;
        setError(null);
        setRead({ sections, total: view.total, count: view.assets.length });
      })
      .catch((e: unknown) => !stale() && setError(errorText(e)));
  }, [filter, projects, tick]);

  // Changes come in bursts (an import of many files): one reload after they settle.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => setTick((t) => t + 1), RELOAD_MS);
    };
    const offs = [onAssetsChanged(later), onProjectsChanged(later)];
    return () => {
      if (timer) clearTimeout(timer);
      for (const off of offs) off.then((f) => f()).catch(() => {});
    };
  }, []);

  const measure = useCallback((el: HTMLDivElement | null) => {
    box.current = el;
    if (el) setWidth(el.clientWidth);
  }, []);
  const columns = Math.max(1, Math.floor((width - 8) / (CELL + 8)));
  const rows = useMemo(() => layoutRows(read?.sections ?? [], columns), [read, columns]);
  const offsets = useMemo(() => {
    const at = [0];
    for (const r of rows) at.push(at[at.length - 1] + (r.kind === 'head' ? HEAD : CELL + 8));
    return at;
  }, [rows]);
  const height = offsets[offsets.length - 1];
  let first = 0;
  while (first < rows.length && offsets[first + 1] < top - 200) first++;
  let last = first;
  while (last < rows.length && offsets[last] < top + VIEW + 200) last++;

  const set = (k: keyof LibraryViewFilter, v: string) => setFilter((f) => ({ ...f, [k]: v === '' ? null : v }));
  const source = sourceOf(filter);
  const ignored = ignoredFields(filter);
  return (
    <Modal
      title="项目素材总览"
      testId="project-overview"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="overview">
        <div className="overview-filter" role="group" aria-label="筛选">
          <input
            aria-label="搜索"
            placeholder="搜索"
            value={filter.search ?? ''}
            onChange={(e) => set('search', e.target.value)}
          />
          <input
            aria-label="智能查询"
            placeholder="智能查询，如 source:generated"
            value={filter.smart ?? ''}
            onChange={(e) => set('smart', e.target.value)}
          />
          <select aria-label="文件夹" value={filter.folderId ?? ''} onChange={(e) => set('folderId', e.target.value)}>
            <option value="">全部文件夹</option>
            {folders.map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
          <select
            aria-label="收藏集"
            value={filter.collectionId ?? ''}
            onChange={(e) => set('collectionId', e.target.value)}
          >
            <option value="">不限收藏集</option>
            {collections.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
          <select aria-label="颜色" value={filter.color ?? ''} onChange={(e) => set('color', e.target.value)}>
            <option value="">不限颜色</option>
            {COLOR_BUCKETS.map((b) => (
              <option key={b.key} value={b.key}>
                {b.name}
              </option>
            ))}
          </select>
        </div>
        <p className="muted" data-testid="overview-source">
          {source.text}
          {ignored.length > 0 && `（未使用：${ignored.map((k) => FIELD_TEXT[k]).join('、')}）`}
        </p>
        {error && (
          <p className="error-text">
            读取失败：
            <ErrorText text={error} />
          </p>
        )}
        {!read && !error && <span className="muted">正在读取…</span>}
        <div
          ref={measure}
          className="overview-list"
          style={{ height: VIEW }}
          onScroll={(e) => setTop(e.currentTarget.scrollTop)}
        >
          <div style={{ height, position: 'relative' }}>
            {rows.slice(first, last).map((r, i) => {
              const y = offsets[first + i];
              return r.kind === 'head' ? (
                <h4
                  key={`h-${r.section.key}`}
                  className="overview-head"
                  style={{ top: y }}
                  data-testid="overview-section"
                >
                  <span>{r.section.title}</span>
                  <span className="muted">{r.section.assets.length} 张</span>
                </h4>
              ) : (
                <div key={`r-${r.section.key}-${first + i}`} className="overview-row" style={{ top: y }}>
                  {r.assets.map((a) => {
                    const src = thumbOf(a);
                    return (
                      <div key={a.id} className="overview-cell" title={a.name} data-testid="overview-card">
                        {src ? (
                          <img src={src} alt={a.name} loading="lazy" />
                        ) : (
                          <span>{(a.ext ?? '?').toUpperCase()}</span>
                        )}
                      </div>
                    );
                  })}
                </div>
              );
            })}
          </div>
        </div>
        {read && (
          <p className="muted" data-testid="overview-total">
            素材库共 {read.total} 张，当前显示 {read.count} 张
          </p>
        )}
      </div>
    </Modal>
  );
}
