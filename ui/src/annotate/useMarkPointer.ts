// The pointer on the overlay: pans the picture, picks and moves a mark, or draws a new one. A move
// or a drawing becomes one step when the pointer is let go.
import { useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { uuid } from '../common/ids';
import {
  commit,
  defaultToken,
  isDrawn,
  markAt,
  moved,
  nextMarkerNumber,
  settle,
  amend,
  type Mark,
  type Point,
} from './marks';
import type { Tool } from './tools';
import type { MarkEdits } from './useMarkEdits';

export function useMarkPointer(args: {
  overlayRef: RefObject<HTMLCanvasElement | null>;
  scrollerRef: RefObject<HTMLDivElement | null>;
  /** False while the picture is missing or a save runs. */
  ready: boolean;
  tool: Tool;
  color: string;
  zoom: number;
  stroke: number;
  marks: Pick<MarkEdits, 'marks' | 'selected' | 'setSelected' | 'setEdits'>;
}) {
  const { overlayRef, scrollerRef, tool, color, zoom, stroke } = args;
  const { marks, selected, setSelected, setEdits } = args.marks;
  const [drawing, setDrawing] = useState<Mark | null>(null);
  const drag = useRef<{ kind: 'move' | 'pan' | 'draw'; from: Point; start: Mark[]; sx: number; sy: number } | null>(
    null,
  );

  const pointOf = (e: ReactPointerEvent): Point => {
    const r = overlayRef.current!.getBoundingClientRect();
    return [(e.clientX - r.left) / zoom, (e.clientY - r.top) / zoom];
  };

  const onDown = (e: ReactPointerEvent) => {
    if (!args.ready) return;
    (e.target as Element).setPointerCapture(e.pointerId);
    const p = pointOf(e);
    const sx = scrollerRef.current?.scrollLeft ?? 0;
    const sy = scrollerRef.current?.scrollTop ?? 0;
    if (tool === 'pan' || e.button === 1) {
      drag.current = { kind: 'pan', from: [e.clientX, e.clientY], start: marks, sx, sy };
      return;
    }
    if (tool === 'select') {
      const hit = markAt(marks, p, stroke * 3 + 4 / zoom, stroke);
      setSelected(hit?.id ?? null);
      // The move becomes one step when it ends.
      if (hit) drag.current = { kind: 'move', from: p, start: marks, sx, sy };
      return;
    }
    const m: Mark = {
      id: uuid(),
      kind: tool,
      token: defaultToken(tool, marks),
      color,
      points: [p],
      ...(tool === 'marker' ? { number: nextMarkerNumber(marks) } : {}),
    };
    if (tool === 'text' || tool === 'marker') {
      setEdits((x) => commit(x, [...x.present, m]));
      setSelected(m.id);
      return;
    }
    setDrawing({ ...m, points: [p, p] });
    drag.current = { kind: 'draw', from: p, start: marks, sx, sy };
  };

  const onMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (d.kind === 'pan') {
      const s = scrollerRef.current;
      if (s) {
        s.scrollLeft = d.sx - (e.clientX - d.from[0]);
        s.scrollTop = d.sy - (e.clientY - d.from[1]);
      }
      return;
    }
    const p = pointOf(e);
    if (d.kind === 'move' && selected) {
      const dx = p[0] - d.from[0];
      const dy = p[1] - d.from[1];
      setEdits((x) =>
        amend(
          x,
          d.start.map((m) => (m.id === selected ? moved(m, dx, dy) : m)),
        ),
      );
      return;
    }
    setDrawing((m) => (m ? { ...m, points: m.kind === 'pen' ? [...m.points, p] : [m.points[0], p] } : m));
  };

  const onUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.kind === 'move') setEdits((x) => settle(x, d.start));
    if (d?.kind !== 'draw' || !drawing) return;
    setDrawing(null);
    if (!isDrawn(drawing)) return;
    setEdits((x) => commit(x, [...x.present, drawing]));
    setSelected(drawing.id);
  };

  return { drawing, onDown, onMove, onUp };
}
