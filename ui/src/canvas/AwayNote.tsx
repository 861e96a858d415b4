// The note that says how many new results lie out of view. It floats on the surface, so it takes
// a place along the surface's edges where it hides no card (a card's header is its handle), and a
// result the view comes to show (a pan, a zoom, a larger window) no longer counts.
import { useNodesStore, useViewportStore } from '@xyflow/react';
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { insideOf, noteSpot, type Rect } from './placement';

/** What is drawn on the surface and must stay in sight: cards, groups and the zoom controls. */
function takenRects(surface: HTMLElement): Rect[] {
  const origin = surface.getBoundingClientRect();
  return Array.from(surface.querySelectorAll('.react-flow__node, .react-flow__controls'), (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left - origin.left, y: r.top - origin.top, width: r.width, height: r.height };
  });
}

export function AwayNote(props: {
  away: (Rect & { id: string })[];
  surfaceRef: RefObject<HTMLDivElement | null>;
  /** Results that have come into view. */
  onSeen: (ids: string[]) => void;
  onShow: () => void;
  onClose: () => void;
}) {
  const note = useRef<HTMLDivElement>(null);
  const [spot, setSpot] = useState<{ x: number; y: number } | null>(null);
  // Looked at again whenever the view moves or resizes, or the cards change under it.
  const transform = useViewportStore((s) => s.transform);
  const width = useViewportStore((s) => s.width);
  const height = useViewportStore((s) => s.height);
  const nodes = useNodesStore((s) => s.nodes);
  const { surfaceRef, away, onSeen } = props;
  const count = away.length;

  useEffect(() => {
    const [x, y, zoom] = transform;
    const shown = { x: -x / zoom, y: -y / zoom, width: width / zoom, height: height / zoom };
    const seen = away.filter((r) => insideOf(shown, r)).map((r) => r.id);
    if (seen.length > 0) onSeen(seen);
  }, [away, onSeen, transform, width, height]);

  useLayoutEffect(() => {
    const surface = surfaceRef.current;
    if (!surface || !note.current) return;
    const size = { width: note.current.offsetWidth, height: note.current.offsetHeight };
    const next = noteSpot({ width, height }, size, takenRects(surface));
    setSpot((s) => (s && s.x === next.x && s.y === next.y ? s : next));
  }, [surfaceRef, width, height, transform, nodes, count]);

  return (
    <div
      ref={note}
      className="canvas-away"
      data-testid="results-away"
      role="status"
      style={spot ? { left: spot.x, top: spot.y } : { visibility: 'hidden' }}
    >
      <span>{count} 个新结果在视图外</span>
      <button className="small-button" onClick={props.onShow}>
        查看
      </button>
      <button className="small-button" aria-label="关闭提示" onClick={props.onClose}>
        ×
      </button>
    </div>
  );
}
