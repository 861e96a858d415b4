// The thumbnail grid: only the rows on screen exist in the page, so 100,000 assets scroll as
// smoothly as 100.
import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { convertFileSrc } from '../ipc/client';
import type { Asset } from '../ipc/types';
import { GAP, gridLayout, visibleRows } from './grid';

const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']);

export function thumbnailSrc(a: Asset): string | null {
  try {
    if (a.thumb_path) return convertFileSrc(a.thumb_path);
    if (a.store_path && IMAGE_EXTS.has((a.ext ?? '').toLowerCase())) return convertFileSrc(a.store_path);
  } catch {
    return null;
  }
  return null;
}

const Card = memo(function Card(props: {
  asset: Asset;
  selected: boolean;
  focused: boolean;
  size: number;
  left: number;
  top: number;
  onClick: (a: Asset, e: MouseEvent) => void;
  onOpen: (a: Asset) => void;
}) {
  const { asset: a } = props;
  const [broken, setBroken] = useState(false);
  const src = broken ? null : thumbnailSrc(a);
  return (
    <div
      className={`card-cell${props.selected ? ' selected' : ''}${props.focused ? ' focused' : ''}`}
      style={{ left: props.left, top: props.top, width: props.size }}
      data-testid="asset-card"
      data-asset-id={a.id}
      data-name={a.name}
      onClick={(e) => props.onClick(a, e)}
      onDoubleClick={() => props.onOpen(a)}
    >
      <div className="thumb" style={{ height: props.size }}>
        {src ? (
          <img
            src={src}
            alt={a.name}
            loading="lazy"
            decoding="async"
            draggable={false}
            onError={() => setBroken(true)}
          />
        ) : (
          <span className="thumb-ext">{(a.ext ?? '?').toUpperCase()}</span>
        )}
      </div>
      <div className="card-name" title={a.name}>
        {a.name}
      </div>
    </div>
  );
});

export function AssetGrid(props: {
  assets: Asset[];
  selected: ReadonlySet<string>;
  focusedId: string | null;
  onClick: (a: Asset, e: MouseEvent) => void;
  onOpen: (a: Asset) => void;
  onNeedMore: () => void;
  /** Changes with every page load, so that a page that added no card still asks for the next. */
  pages?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 800, height: 600 });
  const [scrollTop, setScrollTop] = useState(0);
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

  const layout = gridLayout(size.width, props.assets.length);
  const [first, last] = visibleRows(layout, scrollTop, size.height);

  // Ask for the next page when the view comes within two screens of the end.
  const nearEnd = scrollTop + size.height * 3 >= layout.height;
  const { onNeedMore } = props;
  useEffect(() => {
    if (nearEnd) onNeedMore();
  }, [nearEnd, props.assets.length, props.pages, onNeedMore]);

  const cells = [];
  for (let row = first; row <= last; row++) {
    for (let col = 0; col < layout.columns; col++) {
      const i = row * layout.columns + col;
      if (i >= props.assets.length) break;
      const a = props.assets[i];
      cells.push(
        <Card
          key={a.id}
          asset={a}
          selected={props.selected.has(a.id)}
          focused={props.focusedId === a.id}
          size={layout.cell}
          left={GAP + col * (layout.cell + GAP)}
          top={GAP + row * layout.rowHeight}
          onClick={props.onClick}
          onOpen={props.onOpen}
        />,
      );
    }
  }

  return (
    <div
      className="grid-scroll"
      ref={box}
      data-testid="asset-grid"
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        cancelAnimationFrame(frame.current);
        frame.current = requestAnimationFrame(() => setScrollTop(top));
      }}
    >
      <div className="grid-canvas" style={{ height: layout.height }}>
        {cells}
      </div>
    </div>
  );
}
