// Drawing the marks on a 2D canvas, in the picture's own pixels: the editor's overlay and the
// export draw the same way. Tokens are painted as text pixels, never put into the page as markup.
import { bounds, dataUrlBytes, nextExport, strokeFor, type ExportStep, type Mark } from './marks';

export function drawMarks(ctx: CanvasRenderingContext2D, marks: Mark[], stroke: number, selected: string | null): void {
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const m of marks) {
    ctx.strokeStyle = m.color;
    ctx.fillStyle = m.color;
    ctx.lineWidth = stroke;
    const [a, b] = [m.points[0], m.points[m.points.length - 1]];
    switch (m.kind) {
      case 'rect':
        ctx.strokeRect(Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.abs(b[0] - a[0]), Math.abs(b[1] - a[1]));
        break;
      case 'ellipse':
        ctx.beginPath();
        ctx.ellipse(
          (a[0] + b[0]) / 2,
          (a[1] + b[1]) / 2,
          Math.abs(b[0] - a[0]) / 2,
          Math.abs(b[1] - a[1]) / 2,
          0,
          0,
          Math.PI * 2,
        );
        ctx.stroke();
        break;
      case 'arrow': {
        ctx.beginPath();
        ctx.moveTo(a[0], a[1]);
        ctx.lineTo(b[0], b[1]);
        ctx.stroke();
        const angle = Math.atan2(b[1] - a[1], b[0] - a[0]);
        const head = stroke * 5;
        ctx.beginPath();
        ctx.moveTo(b[0], b[1]);
        ctx.lineTo(b[0] - head * Math.cos(angle - 0.45), b[1] - head * Math.sin(angle - 0.45));
        ctx.lineTo(b[0] - head * Math.cos(angle + 0.45), b[1] - head * Math.sin(angle + 0.45));
        ctx.closePath();
        ctx.fill();
        break;
      }
      case 'pen':
        ctx.beginPath();
        ctx.moveTo(a[0], a[1]);
        for (const p of m.points.slice(1)) ctx.lineTo(p[0], p[1]);
        ctx.stroke();
        break;
      case 'text':
        ctx.font = `${stroke * 10}px sans-serif`;
        ctx.textBaseline = 'top';
        ctx.fillText(m.token, a[0], a[1]);
        break;
      case 'marker': {
        const r = stroke * 6;
        ctx.beginPath();
        ctx.arc(a[0], a[1], r, 0, Math.PI * 2);
        ctx.fill();
        ctx.fillStyle = '#ffffff';
        ctx.font = `bold ${r * 1.1}px sans-serif`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText(String(m.number ?? ''), a[0], a[1]);
        ctx.textAlign = 'start';
        break;
      }
    }
    if (m.id === selected) {
      const bx = bounds(m, stroke);
      ctx.save();
      ctx.setLineDash([stroke * 2, stroke * 2]);
      ctx.lineWidth = Math.max(1, stroke / 2);
      ctx.strokeStyle = '#1e90ff';
      ctx.strokeRect(bx.x0 - stroke * 2, bx.y0 - stroke * 2, bx.x1 - bx.x0 + stroke * 4, bx.y1 - bx.y0 + stroke * 4);
      ctx.restore();
    }
  }
}

/** The picture with its marks at the source's size, within what the library stores. */
export function exportMarked(
  img: CanvasImageSource,
  size: { width: number; height: number },
  marks: Mark[],
): { url: string; width: number; height: number } {
  let step: ExportStep = { type: 'png' };
  for (;;) {
    const scale = step.type === 'scaled' ? step.scale : 1;
    const width = Math.max(1, Math.round(size.width * scale));
    const height = Math.max(1, Math.round(size.height * scale));
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const ctx = c.getContext('2d')!;
    ctx.drawImage(img, 0, 0, width, height);
    ctx.scale(scale, scale);
    drawMarks(ctx, marks, strokeFor(size.width, size.height), null);
    const url = c.toDataURL(step.type === 'png' ? 'image/png' : 'image/jpeg', 0.92);
    const next = nextExport(step, dataUrlBytes(url));
    if (!next || width * height <= 1) return { url, width, height };
    step = next;
  }
}
