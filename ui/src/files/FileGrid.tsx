// The tiles of one folder, drawn only where the user can see them (a folder may hold ten thousand
// pictures). A file tile asks for its preview once it is drawn and withdraws the wish when it is
// scrolled away before the request went out.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { FILE_DRAG_TYPE } from '../cards/layout';
import { convertFileSrc } from '../ipc/client';
import type { FolderEntry } from '../ipc/types';
import type { PreviewAnswer, PreviewLoader } from './previewLoader';
import type { ColorQueue } from './colors/colorQueue';
import { TileColors } from './colors/TileColors';

export const TILE_W = 148;
export const TILE_H = 168;
/** Rows drawn above and below the view. */
const OVERSCAN = 1;

export const previewKey = (e: FolderEntry) => `${e.path}\n${e.version ?? ''}`;

function safeSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

function Tile(props: {
  entry: FolderEntry;
  loader: PreviewLoader;
  colors?: ColorQueue;
  tags: string[] | undefined;
  selected: boolean;
  cursor: boolean;
  left: number;
  top: number;
  onClick: (e: MouseEvent) => void;
  onOpen: () => void;
  onMenu: (e: MouseEvent) => void;
}) {
  const { entry, loader } = props;
  const key = previewKey(entry);
  const [answer, setAnswer] = useState<PreviewAnswer | undefined>(() =>
    entry.preview ? { src: entry.preview } : loader.known(key),
  );
  useEffect(() => {
    if (entry.directory || entry.preview) return;
    return loader.want(key, entry.path, setAnswer);
  }, [entry.directory, entry.preview, entry.path, key, loader]);
  const src = answer && 'src' in answer ? safeSrc(answer.src) : null;
  return (
    <div
      className={`file-tile${props.selected ? ' selected' : ''}${props.cursor ? ' cursor' : ''}`}
      style={{ left: props.left, top: props.top, width: TILE_W - 12, height: TILE_H - 12 }}
      role="option"
      aria-selected={props.selected}
      data-testid={entry.directory ? 'file-folder' : 'file-tile'}
      data-path={entry.path}
      title={entry.name}
      draggable={!entry.directory}
      onDragStart={(e) => {
        e.dataTransfer.setData(FILE_DRAG_TYPE, JSON.stringify({ path: entry.path, name: entry.name }));
        e.dataTransfer.effectAllowed = 'copy';
      }}
      onClick={props.onClick}
      onDoubleClick={props.onOpen}
      onContextMenu={props.onMenu}
    >
      <div className="file-thumb">
        {entry.directory ? (
          <svg className="file-folder-icon" viewBox="0 0 24 20" aria-hidden>
            <path d="M1 3a2 2 0 0 1 2-2h6l2 3h10a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2z" />
          </svg>
        ) : src ? (
          <img src={src} alt="" draggable={false} loading="lazy" />
        ) : (
          <span className="file-ext" title={answer && 'error' in answer ? answer.error : undefined}>
            {(entry.name.split('.').pop() ?? '').toUpperCase()}
          </span>
        )}
      </div>
      <div className="file-name">{entry.name}</div>
      {props.colors && !entry.directory && <TileColors queue={props.colors} colorKey={key} path={entry.path} />}
      {props.tags && props.tags.length > 0 && (
        <div className="file-tags" data-testid="file-tags">
          {props.tags.join('、')}
        </div>
      )}
    </div>
  );
}

export function FileGrid(props: {
  entries: FolderEntry[];
  loader: PreviewLoader;
  /** Colour chips of the files in view, when given. */
  colors?: ColorQueue;
  tags: Map<string, string[]>;
  selected: Set<string>;
  cursor: number;
  onCursor: (i: number) => void;
  onClick: (i: number, e: MouseEvent) => void;
  onOpen: (i: number) => void;
  onMenu: (i: number, e: MouseEvent) => void;
  onKey: (e: KeyboardEvent, columns: number) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 800, height: 600 });
  const [scroll, setScroll] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const columns = Math.max(1, Math.floor((size.width - 8) / TILE_W));
  const rows = Math.ceil(props.entries.length / columns);
  const first = Math.max(0, Math.floor(scroll / TILE_H) - OVERSCAN);
  const last = Math.min(rows - 1, Math.floor((scroll + size.height) / TILE_H) + OVERSCAN);

  // The cursor tile is kept in view as the keys move it.
  const { cursor } = props;
  useEffect(() => {
    const el = box.current;
    if (!el || cursor < 0) return;
    const top = Math.floor(cursor / columns) * TILE_H;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + TILE_H > el.scrollTop + el.clientHeight) el.scrollTop = top + TILE_H - el.clientHeight;
  }, [cursor, columns]);

  const shown: React.ReactNode[] = [];
  for (let r = first; r <= last; r++) {
    for (let c = 0; c < columns; c++) {
      const i = r * columns + c;
      const entry = props.entries[i];
      if (!entry) break;
      shown.push(
        <Tile
          key={entry.path}
          entry={entry}
          loader={props.loader}
          colors={props.colors}
          tags={props.tags.get(entry.path)}
          selected={props.selected.has(entry.path)}
          cursor={i === cursor}
          left={4 + c * TILE_W}
          top={r * TILE_H}
          onClick={(e) => props.onClick(i, e)}
          onOpen={() => props.onOpen(i)}
          onMenu={(e) => props.onMenu(i, e)}
        />,
      );
    }
  }
  return (
    <div
      ref={box}
      className="file-grid"
      role="listbox"
      aria-multiselectable
      aria-label="文件"
      tabIndex={0}
      data-testid="file-grid"
      onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
      onKeyDown={(e) => props.onKey(e, columns)}
    >
      <div style={{ height: rows * TILE_H, position: 'relative' }}>{shown}</div>
    </div>
  );
}
