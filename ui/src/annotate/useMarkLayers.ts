// The picture is drawn once on its own canvas; the marks on the layer above whenever they change.
import { useEffect, type RefObject } from 'react';
import { drawMarks } from './draw';
import type { Mark } from './marks';

export function useMarkLayers(args: {
  base: RefObject<HTMLCanvasElement | null>;
  overlay: RefObject<HTMLCanvasElement | null>;
  img: HTMLImageElement | null;
  marks: Mark[];
  /** The mark being drawn, not yet one of the marks. */
  drawing: Mark | null;
  selected: string | null;
  stroke: number;
}) {
  const { base, overlay, img, marks, drawing, selected, stroke } = args;
  useEffect(() => {
    const c = base.current;
    if (!img || !c) return;
    c.getContext('2d')!.drawImage(img, 0, 0);
  }, [img, base]);
  useEffect(() => {
    const c = overlay.current;
    if (!c) return;
    const ctx = c.getContext('2d')!;
    ctx.clearRect(0, 0, c.width, c.height);
    drawMarks(ctx, drawing ? [...marks, drawing] : marks, stroke, selected);
  }, [marks, drawing, selected, stroke, img, overlay]);
}
