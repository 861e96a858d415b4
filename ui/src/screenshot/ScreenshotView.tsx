// The screenshot windows' pages. A capture window shows its monitor's picture, lets the user
// select a region (with handles), mark it up and copy, save or pin it; a pinned window shows its
// picture with a zoom and can copy or save it. Both fetch their picture by session: the back end
// sends "screenshot-session", the page asks for the PNG, draws it, then shows its window.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listen } from '../ipc/client';
import { errorText } from '../ipc/transport';
import {
  screenshotCancel,
  screenshotImage,
  screenshotOutput,
  screenshotSession,
  screenshotShow,
  windowCommand,
  windowSetSize,
} from '../ipc/commands';
import { reportError } from '../common/notices';
import { clampZoom, normalise, pinWindowSize, type Rect, resizeRect, type Handle } from './geometry';
import './screenshot.css';

type Action = 'copy' | 'save' | 'pin';
type Tool = 'select' | 'rect' | 'pen';
interface Mark {
  tool: 'rect' | 'pen';
  points: { x: number; y: number }[];
}

const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
const MARK_COLOUR = '#ff3b30';

function toBuffer(v: unknown): ArrayBuffer {
  if (v instanceof ArrayBuffer) return v;
  if (ArrayBuffer.isView(v)) return v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength) as ArrayBuffer;
  if (Array.isArray(v)) return new Uint8Array(v as number[]).buffer;
  throw new Error('截图数据无效');
}

/** The session's picture as an image element, loaded. */
async function fetchImage(session: string): Promise<HTMLImageElement> {
  const bytes = toBuffer(await screenshotImage({ session }));
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  const img = new Image();
  img.src = url;
  await img.decode();
  return img;
}

function useSessionImage() {
  const [session, setSession] = useState<string | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const current = useRef<string | null>(null);

  const open = useCallback(async (id: string | null) => {
    current.current = id;
    setSession(id);
    setImage(null);
    setFailure(null);
    if (!id) return;
    try {
      const img = await fetchImage(id);
      if (current.current === id) setImage(img);
    } catch (e) {
      if (current.current === id) setFailure(errorText(e));
    }
    // Shown also after a failure, so the user can read it and close the window.
    await screenshotShow({ session: id }).catch((e) => reportError('显示截图窗口失败', e));
  }, []);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    void listen<string | null>('screenshot-session', (e) => void open(e.payload)).then((u) => {
      if (gone) u();
      else stop = u;
    });
    void screenshotSession().then((id) => id && void open(id));
    return () => {
      gone = true;
      stop?.();
    };
  }, [open]);

  return { session, image, failure };
}

async function output(data: string, action: Action, session: string | null): Promise<boolean> {
  return screenshotOutput({ data, action, session });
}

function CaptureView() {
  const { session, image, failure } = useSessionImage();
  const [sel, setSel] = useState<Rect | null>(null);
  const [tool, setTool] = useState<Tool>('select');
  const [marks, setMarks] = useState<Mark[]>([]);
  const [busy, setBusy] = useState(false);
  const drag = useRef<{ kind: 'new' | 'move' | Handle | 'mark'; x: number; y: number; start: Rect | null } | null>(
    null,
  );

  // A new session starts with nothing selected.
  const [shown, setShown] = useState<string | null>(null);
  if (shown !== session) {
    setShown(session);
    setSel(null);
    setMarks([]);
    setTool('select');
  }

  const cancel = useCallback(() => {
    screenshotCancel({ session }).catch((e) => reportError('取消截图失败', e));
  }, [session]);

  const run = useCallback(
    async (action: Action) => {
      if (!sel || !image || busy || sel.w < 1 || sel.h < 1) return;
      setBusy(true);
      try {
        // The page works in CSS pixels; the picture is the monitor's physical pixels.
        const sx = image.naturalWidth / window.innerWidth;
        const sy = image.naturalHeight / window.innerHeight;
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(sel.w * sx));
        canvas.height = Math.max(1, Math.round(sel.h * sy));
        const ctx = canvas.getContext('2d')!;
        ctx.drawImage(image, sel.x * sx, sel.y * sy, sel.w * sx, sel.h * sy, 0, 0, canvas.width, canvas.height);
        ctx.scale(sx, sy);
        ctx.translate(-sel.x, -sel.y);
        drawMarks(ctx, marks);
        await output(canvas.toDataURL('image/png'), action, session);
      } catch (e) {
        reportError('截图输出失败', e);
      } finally {
        setBusy(false);
      }
    },
    [sel, image, busy, marks, session],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === 'Escape') {
        e.preventDefault();
        cancel();
      } else if (e.key === 'Enter' || (mod && e.key.toLowerCase() === 'c')) {
        e.preventDefault();
        void run('copy');
      } else if (mod && e.key.toLowerCase() === 's') {
        e.preventDefault();
        void run('save');
      } else if (!mod && e.key.toLowerCase() === 'p') {
        e.preventDefault();
        void run('pin');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [cancel, run]);

  const inside = (x: number, y: number) => sel && x >= sel.x && y >= sel.y && x <= sel.x + sel.w && y <= sel.y + sel.h;

  const onDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    (e.target as Element).setPointerCapture?.(e.pointerId);
    const handle = (e.target as HTMLElement).dataset.handle as Handle | undefined;
    if (handle && sel) {
      drag.current = { kind: handle, x: e.clientX, y: e.clientY, start: sel };
    } else if (tool !== 'select' && inside(e.clientX, e.clientY)) {
      drag.current = { kind: 'mark', x: e.clientX, y: e.clientY, start: sel };
      setMarks((m) => [...m, { tool, points: [{ x: e.clientX, y: e.clientY }] }]);
    } else if (sel && inside(e.clientX, e.clientY)) {
      drag.current = { kind: 'move', x: e.clientX, y: e.clientY, start: sel };
    } else {
      drag.current = { kind: 'new', x: e.clientX, y: e.clientY, start: null };
      setMarks([]);
      setSel({ x: e.clientX, y: e.clientY, w: 0, h: 0 });
    }
  };
  const onMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (d.kind === 'new') setSel(normalise(d.x, d.y, e.clientX, e.clientY));
    else if (d.kind === 'move' && d.start) setSel({ ...d.start, x: d.start.x + dx, y: d.start.y + dy });
    else if (d.kind === 'mark') {
      setMarks((m) => {
        const last = m[m.length - 1];
        const point = { x: e.clientX, y: e.clientY };
        const points = last.tool === 'rect' ? [last.points[0], point] : [...last.points, point];
        return [...m.slice(0, -1), { ...last, points }];
      });
    } else if (d.kind !== 'move' && d.start) setSel(resizeRect(d.start, d.kind, dx, dy));
  };
  const onUp = () => {
    drag.current = null;
  };

  return (
    <div
      className="capture-view"
      data-testid="capture-view"
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onDoubleClick={(e) => inside(e.clientX, e.clientY) && void run('copy')}
      onContextMenu={(e) => {
        e.preventDefault();
        if (sel) setSel(null);
        else cancel();
      }}
    >
      {image && <img className="capture-picture" src={image.src} alt="" draggable={false} />}
      {failure && <div className="capture-failure">截图加载失败，请关闭后重试：{failure}</div>}
      {image && <div className="capture-shade" style={shadeStyle(sel)} />}
      <svg className="capture-marks">
        {marks.map((m, i) => (
          <MarkShape key={i} mark={m} />
        ))}
      </svg>
      {sel && (
        <div
          className="capture-selection"
          data-testid="capture-selection"
          style={{ left: sel.x, top: sel.y, width: sel.w, height: sel.h }}
        >
          {HANDLES.map((h) => (
            <span key={h} className={`capture-handle ${h}`} data-handle={h} />
          ))}
        </div>
      )}
      {sel && sel.w > 0 && sel.h > 0 && (
        <div
          className="capture-toolbar"
          style={{ left: sel.x, top: Math.min(sel.y + sel.h + 6, window.innerHeight - 40) }}
          onPointerDown={(e) => e.stopPropagation()}
        >
          <button className={tool === 'rect' ? 'on' : ''} onClick={() => setTool(tool === 'rect' ? 'select' : 'rect')}>
            矩形
          </button>
          <button className={tool === 'pen' ? 'on' : ''} onClick={() => setTool(tool === 'pen' ? 'select' : 'pen')}>
            画笔
          </button>
          <button onClick={() => setMarks((m) => m.slice(0, -1))} disabled={marks.length === 0}>
            撤销
          </button>
          <button disabled={busy} onClick={() => void run('copy')}>
            复制（Enter）
          </button>
          <button disabled={busy} onClick={() => void run('save')}>
            保存（Ctrl/⌘ S）
          </button>
          <button disabled={busy} onClick={() => void run('pin')}>
            置顶贴图（P）
          </button>
          <button onClick={cancel}>取消（Esc）</button>
        </div>
      )}
    </div>
  );
}

function shadeStyle(sel: Rect | null): React.CSSProperties {
  if (!sel) return { inset: 0 };
  // A frame of shade around the selection, made by a huge outline.
  return { left: sel.x, top: sel.y, width: sel.w, height: sel.h, boxShadow: '0 0 0 100000px rgba(0,0,0,0.45)' };
}

function MarkShape(props: { mark: Mark }) {
  const p = props.mark.points;
  if (props.mark.tool === 'rect') {
    const b = p[1] ?? p[0];
    const r = normalise(p[0].x, p[0].y, b.x, b.y);
    return <rect x={r.x} y={r.y} width={r.w} height={r.h} fill="none" stroke={MARK_COLOUR} strokeWidth={3} />;
  }
  return <polyline points={p.map((q) => `${q.x},${q.y}`).join(' ')} fill="none" stroke={MARK_COLOUR} strokeWidth={3} />;
}

function drawMarks(ctx: CanvasRenderingContext2D, marks: Mark[]) {
  ctx.strokeStyle = MARK_COLOUR;
  ctx.lineWidth = 3;
  ctx.lineJoin = 'round';
  for (const m of marks) {
    const p = m.points;
    ctx.beginPath();
    if (m.tool === 'rect') {
      const b = p[1] ?? p[0];
      const r = normalise(p[0].x, p[0].y, b.x, b.y);
      ctx.rect(r.x, r.y, r.w, r.h);
    } else {
      p.forEach((q, i) => (i === 0 ? ctx.moveTo(q.x, q.y) : ctx.lineTo(q.x, q.y)));
    }
    ctx.stroke();
  }
}

function PinView() {
  const { session, image, failure } = useSessionImage();
  const [zoom, setZoom] = useState(1);
  const [busy, setBusy] = useState(false);
  const [size, setSize] = useState({ w: window.innerWidth, h: window.innerHeight });

  useEffect(() => {
    const onResize = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const applyZoom = useCallback(
    (z: number) => {
      if (!image) return;
      const next = clampZoom(z);
      setZoom(next);
      const s = pinWindowSize(image.naturalWidth, image.naturalHeight, next);
      windowSetSize({ width: s.width, height: s.height }).catch((e) => reportError('调整贴图大小失败', e));
    },
    [image],
  );

  const run = useCallback(
    async (action: 'copy' | 'save') => {
      if (!image || busy) return;
      setBusy(true);
      try {
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        canvas.getContext('2d')!.drawImage(image, 0, 0);
        await output(canvas.toDataURL('image/png'), action, session);
      } catch (e) {
        reportError('贴图输出失败', e);
      } finally {
        setBusy(false);
      }
    },
    [image, busy, session],
  );

  const close = useCallback(() => {
    windowCommand('close').catch((e) => reportError('关闭贴图失败', e));
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === 'Escape') close();
      else if (e.key === 'Enter' || (mod && e.key.toLowerCase() === 'c')) void run('copy');
      else if (mod && e.key.toLowerCase() === 's') {
        e.preventDefault();
        void run('save');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close, run]);

  const scale = image ? Math.min(size.w / image.naturalWidth, (size.h - 40) / image.naturalHeight) : 1;
  return (
    <div
      className="pin-view"
      data-testid="pin-view"
      data-zoom={zoom}
      onWheel={(e) => applyZoom(e.deltaY < 0 ? zoom * 1.1 : zoom / 1.1)}
    >
      <div className="pin-toolbar">
        <span className="pin-handle" onPointerDown={() => void windowCommand('start_dragging').catch(() => undefined)}>
          贴图
        </span>
        <button onClick={() => applyZoom(zoom / 1.2)}>缩小</button>
        <button onClick={() => applyZoom(1)}>原始尺寸</button>
        <button onClick={() => applyZoom(zoom * 1.2)}>放大</button>
        <button disabled={busy} onClick={() => void run('copy')}>
          复制
        </button>
        <button disabled={busy} onClick={() => void run('save')}>
          保存
        </button>
        <button onClick={close}>关闭贴图</button>
      </div>
      {failure && <div className="capture-failure">截图加载失败，请关闭后重试：{failure}</div>}
      {image && (
        <img
          className="pin-picture"
          src={image.src}
          alt=""
          draggable={false}
          style={{ width: image.naturalWidth * scale, height: image.naturalHeight * scale }}
        />
      )}
    </div>
  );
}

export default function ScreenshotView(props: { mode: string | null }) {
  const pin = props.mode === 'pin';
  return (
    <div className="screenshot-view" data-testid="screenshot-view" data-mode={pin ? 'pin' : 'capture'}>
      {pin ? <PinView /> : <CaptureView />}
    </div>
  );
}
