// The marks of the annotation editor, kept in the source picture's pixels: what they are, how the
// editor finds one under the pointer, how they are kept (the shapes with their tokens, which the
// library's search, the "标注" section and the generation record read) and how a mark-up is
// exported within what the library stores.

export type MarkKind = 'rect' | 'ellipse' | 'arrow' | 'pen' | 'text' | 'marker';
export type Point = [number, number];

export interface Mark {
  id: string;
  kind: MarkKind;
  /** The short text the mark stands for; a text mark shows it, a marker shows its number. */
  token: string;
  color: string;
  /** Two corners (rect, ellipse), tail and head (arrow), the stroke (pen), the anchor (text, marker). */
  points: Point[];
  /** Markers only: 1, 2, 3 … in the order they were placed. */
  number?: number;
}

export const KIND_TEXT: Record<MarkKind, string> = {
  rect: '矩形',
  ellipse: '椭圆',
  arrow: '箭头',
  pen: '画笔',
  text: '文字',
  marker: '编号',
};

/** Stroke and text sizes grow with the picture, so marks read the same on a small or huge image. */
export function strokeFor(width: number, height: number): number {
  return Math.max(2, Math.round(Math.max(width, height) / 400));
}

export function nextMarkerNumber(marks: Mark[]): number {
  return marks.reduce((n, m) => (m.kind === 'marker' && m.number && m.number >= n ? m.number + 1 : n), 1);
}

/** The token a new mark starts with: a marker its number, the others their kind and ordinal. */
export function defaultToken(kind: MarkKind, marks: Mark[]): string {
  if (kind === 'marker') return String(nextMarkerNumber(marks));
  return `${KIND_TEXT[kind]} ${marks.filter((m) => m.kind === kind).length + 1}`;
}

export function bounds(m: Mark, stroke: number): { x0: number; y0: number; x1: number; y1: number } {
  const xs = m.points.map((p) => p[0]);
  const ys = m.points.map((p) => p[1]);
  let x0 = Math.min(...xs);
  let y0 = Math.min(...ys);
  let x1 = Math.max(...xs);
  let y1 = Math.max(...ys);
  if (m.kind === 'text') {
    // Text runs right of its anchor and below it.
    x1 = x0 + Math.max(1, m.token.length) * stroke * 8;
    y1 = y0 + stroke * 10;
  } else if (m.kind === 'marker') {
    const r = stroke * 6;
    x0 -= r;
    y0 -= r;
    x1 += r;
    y1 += r;
  }
  return { x0, y0, x1, y1 };
}

function distToSegment(p: Point, a: Point, b: Point): number {
  const [px, py] = p;
  const [ax, ay] = a;
  const [bx, by] = b;
  const dx = bx - ax;
  const dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/** The topmost mark under a point, with `slack` pixels of tolerance; lines count only near their stroke. */
export function markAt(marks: Mark[], p: Point, slack: number, stroke: number): Mark | null {
  for (let i = marks.length - 1; i >= 0; i--) {
    const m = marks[i];
    if (m.kind === 'arrow' || m.kind === 'pen') {
      const pts = m.points;
      for (let j = 1; j < pts.length; j++) if (distToSegment(p, pts[j - 1], pts[j]) <= slack) return m;
      if (pts.length === 1 && Math.hypot(p[0] - pts[0][0], p[1] - pts[0][1]) <= slack) return m;
      continue;
    }
    const b = bounds(m, stroke);
    if (p[0] >= b.x0 - slack && p[0] <= b.x1 + slack && p[1] >= b.y0 - slack && p[1] <= b.y1 + slack) return m;
  }
  return null;
}

export function moved(m: Mark, dx: number, dy: number): Mark {
  return { ...m, points: m.points.map(([x, y]) => [x + dx, y + dy]) };
}

/** A mark worth keeping: a shape of some size; a text or marker always. */
export function isDrawn(m: Mark): boolean {
  if (m.kind === 'text' || m.kind === 'marker') return true;
  if (m.points.length < 2) return false;
  const b = bounds(m, 1);
  return b.x1 - b.x0 >= 2 || b.y1 - b.y0 >= 2;
}

// ---- keeping

export interface AnnotationDoc {
  version: 1;
  width: number;
  height: number;
  source: { asset_id: string; name: string };
  shapes: {
    id: string;
    type: MarkKind;
    token: string;
    color: string;
    points: Point[];
    number?: number;
  }[];
}

export function annotationJson(
  marks: Mark[],
  size: { width: number; height: number },
  source: { id: string; name: string },
): string {
  const doc: AnnotationDoc = {
    version: 1,
    width: size.width,
    height: size.height,
    source: { asset_id: source.id, name: source.name },
    shapes: marks.map((m) => ({
      id: m.id,
      type: m.kind,
      token: m.token,
      color: m.color,
      points: m.points.map(([x, y]) => [Math.round(x), Math.round(y)] as Point),
      ...(m.kind === 'marker' && m.number !== undefined ? { number: m.number } : {}),
    })),
  };
  return JSON.stringify(doc);
}

// ---- limits

/** What the library stores of one picture: bytes, pixels a side and pixels in all. */
export const LIMITS = { bytes: 52_428_800, side: 32_768, pixels: 100_000_000 } as const;

const EDITABLE = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp']);

/**
 * Why a picture cannot be opened for mark-up, or null. Checked before it is read: the page would
 * hold the file as text and as pixels, and its export must still fit what the library stores.
 */
export function cannotAnnotate(a: {
  ext: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  store_path: string | null;
}): string | null {
  if (!a.store_path) return '这张图片没有文件，无法标注';
  if (!EDITABLE.has((a.ext ?? '').toLowerCase())) return `标注只支持 JPG、PNG、GIF、WebP 和 BMP 图片`;
  if ((a.size ?? 0) > LIMITS.bytes) return '图片超过 50 MiB，无法标注';
  const w = a.width ?? 0;
  const h = a.height ?? 0;
  if (w > LIMITS.side || h > LIMITS.side || w * h > LIMITS.pixels)
    return `图片尺寸 ${w} × ${h} 超出标注能保存的上限（每边 32768 像素，共 1 亿像素）`;
  return null;
}

/** Decoded bytes of a base64 data URL, from its length alone. */
export function dataUrlBytes(url: string): number {
  const comma = url.indexOf(',');
  const b64 = url.length - comma - 1;
  const pad = url.endsWith('==') ? 2 : url.endsWith('=') ? 1 : 0;
  return Math.floor((b64 * 3) / 4) - pad;
}

export type ExportStep = { type: 'png' } | { type: 'jpeg' } | { type: 'scaled'; scale: number };

/**
 * The next way to export after one that came out at `bytes`: PNG first, JPEG when the PNG is too
 * large, then JPEG at a smaller size; null once it fits.
 */
export function nextExport(previous: ExportStep, bytes: number): ExportStep | null {
  if (bytes <= LIMITS.bytes) return null;
  if (previous.type === 'png') return { type: 'jpeg' };
  const scale = previous.type === 'scaled' ? previous.scale : 1;
  // Bytes shrink about with the area; a margin keeps the next try from just missing again.
  return { type: 'scaled', scale: scale * Math.sqrt(LIMITS.bytes / bytes) * 0.9 };
}

// ---- undo and redo

export interface Edits {
  past: Mark[][];
  present: Mark[];
  future: Mark[][];
}

const KEPT_STEPS = 200;

export const startEdits = (): Edits => ({ past: [], present: [], future: [] });

/** A step the person can undo; a step that changes nothing is none. */
export function commit(e: Edits, next: Mark[]): Edits {
  if (next === e.present) return e;
  return { past: [...e.past, e.present].slice(-KEPT_STEPS), present: next, future: [] };
}

/** A change folded into the last step (typing a token, dragging a mark). */
export const amend = (e: Edits, next: Mark[]): Edits => ({ ...e, present: next });

export function undo(e: Edits): Edits {
  if (e.past.length === 0) return e;
  return { past: e.past.slice(0, -1), present: e.past[e.past.length - 1], future: [e.present, ...e.future] };
}

export function redo(e: Edits): Edits {
  if (e.future.length === 0) return e;
  return { past: [...e.past, e.present], present: e.future[0], future: e.future.slice(1) };
}

/** Ends a change made of many amends (a drag, typing) as one step back to `before`. */
export function settle(e: Edits, before: Mark[]): Edits {
  if (e.present === before) return e;
  return { past: [...e.past, before].slice(-KEPT_STEPS), present: e.present, future: [] };
}
