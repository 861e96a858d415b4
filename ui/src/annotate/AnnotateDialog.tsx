// 标注: marks drawn over a library picture, kept as a new picture of the library or handed to a
// prompt card as a reference. The pixels come from the back end as a data URL, so the canvas is
// never tainted and the export is the source's own size.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { readImageDataUrl, saveAnnotatedImage, saveAnnotationTemp } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import { openProject } from '../common/pageSession';
import { drawMarks } from './draw';
import {
  amend,
  annotationJson,
  cannotAnnotate,
  commit,
  dataUrlBytes,
  defaultToken,
  isDrawn,
  KIND_TEXT,
  markAt,
  moved,
  nextExport,
  nextMarkerNumber,
  redo,
  settle,
  startEdits,
  strokeFor,
  undo,
  type Edits,
  type ExportStep,
  type Mark,
  type MarkKind,
  type Point,
} from './marks';
import './annotate.css';
import { ErrorText } from '../common/ErrorText';

type Tool = 'select' | 'pan' | MarkKind;
const TOOLS: [Tool, string][] = [
  ['select', '选择'],
  ['pan', '平移'],
  ...(Object.entries(KIND_TEXT) as [MarkKind, string][]),
];
const COLORS = ['#ff3b30', '#ffcc00', '#34c759', '#0a84ff', '#ffffff', '#000000'];
const ZOOMS = [0.05, 0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 4];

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

export function AnnotateDialog(props: {
  asset: Asset;
  /** Where 用作参考 may go; without them the reference is for the card the editor was opened from. */
  projects?: { id: string; name: string }[];
  /** The kept picture, to be selected in the library. */
  onSaved: (a: Asset) => void;
  /** Opens a project's canvas, where the reference waits on a new prompt card. */
  onUseAsReference: (projectId: string, reference: Asset) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  const refused = cannotAnnotate(asset);
  const [loaded, setLoaded] = useState<{ img: HTMLImageElement | null; error: string | null } | null>(
    refused ? { img: null, error: refused } : null,
  );
  const [edits, setEdits] = useState<Edits>(startEdits);
  const [tool, setTool] = useState<Tool>('rect');
  const [color, setColor] = useState(COLORS[0]);
  const [selected, setSelected] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const [busy, setBusy] = useState<string | null>(null);
  const [project, setProject] = useState(openProject.get() ?? '');
  const [drawing, setDrawing] = useState<Mark | null>(null);
  const base = useRef<HTMLCanvasElement>(null);
  const overlay = useRef<HTMLCanvasElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const drag = useRef<{ kind: 'move' | 'pan' | 'draw'; from: Point; start: Mark[]; sx: number; sy: number } | null>(
    null,
  );

  const tokenBase = useRef<Mark[] | null>(null);
  const img = loaded?.img ?? null;
  const size = img ? { width: img.naturalWidth, height: img.naturalHeight } : { width: 1, height: 1 };
  const stroke = strokeFor(size.width, size.height);
  const marks = edits.present;
  const chosen = marks.find((m) => m.id === selected) ?? null;

  useEffect(() => {
    if (refused) return;
    let live = true;
    readImageDataUrl(asset.store_path!).then(
      (url) => {
        const el = new Image();
        el.onload = () => {
          if (!live) return;
          setLoaded({ img: el, error: null });
          // Fit the picture into the window at first.
          const box = scroller.current?.getBoundingClientRect();
          if (box) setZoom(Math.min(1, (box.width - 24) / el.naturalWidth, (box.height - 24) / el.naturalHeight));
        };
        el.onerror = () => live && setLoaded({ img: null, error: '图片无法解码' });
        el.src = url;
      },
      (e) => live && setLoaded({ img: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.store_path, refused]);

  // The picture is drawn once; the marks on their own layer whenever they change.
  useEffect(() => {
    const c = base.current;
    if (!img || !c) return;
    c.getContext('2d')!.drawImage(img, 0, 0);
  }, [img]);
  useEffect(() => {
    const c = overlay.current;
    if (!c) return;
    const ctx = c.getContext('2d')!;
    ctx.clearRect(0, 0, c.width, c.height);
    drawMarks(ctx, drawing ? [...marks, drawing] : marks, stroke, selected);
  }, [marks, drawing, selected, stroke, img]);

  const pointOf = (e: ReactPointerEvent): Point => {
    const r = overlay.current!.getBoundingClientRect();
    return [(e.clientX - r.left) / zoom, (e.clientY - r.top) / zoom];
  };

  const onDown = (e: ReactPointerEvent) => {
    if (!img || busy) return;
    (e.target as Element).setPointerCapture(e.pointerId);
    const p = pointOf(e);
    const sx = scroller.current?.scrollLeft ?? 0;
    const sy = scroller.current?.scrollTop ?? 0;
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
      const s = scroller.current;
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

  const remove = () => {
    if (!selected) return;
    setEdits((x) =>
      commit(
        x,
        x.present.filter((m) => m.id !== selected),
      ),
    );
    setSelected(null);
  };

  const setToken = (token: string) =>
    setEdits((x) =>
      amend(
        x,
        x.present.map((m) => (m.id === selected ? { ...m, token } : m)),
      ),
    );

  const doc = () => annotationJson(marks, size, asset);
  const fileName = `${asset.name}-标注.png`;
  const exported = () => {
    const out = exportMarked(img!, size, marks);
    if (out.width !== size.width) notify(`标注图片超过 50 MiB，已缩小到 ${out.width} × ${out.height} 保存`);
    return out.url;
  };

  const keep = () => {
    if (!img || busy) return;
    setBusy('正在保存…');
    // Let the notice paint before the export holds the page.
    setTimeout(() => {
      saveAnnotatedImage({ dataUrl: exported(), fileName, projectId: openProject.get(), annotationJson: doc() }).then(
        (saved) => {
          notify('已保存到素材库');
          props.onSaved(saved);
          props.onClose();
        },
        (e) => {
          setBusy(null);
          reportError('保存标注失败', e);
        },
      );
    }, 0);
  };

  const useAsReference = () => {
    if (!img || busy || (props.projects && !project)) return;
    setBusy('正在准备参考图…');
    setTimeout(() => {
      saveAnnotationTemp({ dataUrl: exported(), fileName, annotationJson: doc() }).then(
        (temp) => {
          props.onUseAsReference(project, temp);
          props.onClose();
        },
        (e) => {
          setBusy(null);
          reportError('用作参考失败', e);
        },
      );
    }, 0);
  };

  // Counted as a dialog: the library's own keys (Delete asks to delete the picture) stay quiet.
  useCountedModal();
  // Esc lets go of the chosen mark first, then closes.
  useModalLayer(root, () => (selected ? setSelected(null) : props.onClose()));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
      const ctrl = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (ctrl && key === 's') {
        e.preventDefault();
        keep();
      } else if (typing) {
        return;
      } else if (ctrl && key === 'z') {
        e.preventDefault();
        setEdits((x) => (e.shiftKey ? redo(x) : undo(x)));
      } else if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        remove();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  const zoomBy = (dir: 1 | -1) => {
    const i = ZOOMS.findIndex((z) => z >= zoom - 1e-6);
    const at = dir > 0 ? ZOOMS.find((z) => z > zoom + 1e-6) : [...ZOOMS].reverse().find((z) => z < zoom - 1e-6);
    setZoom(at ?? ZOOMS[Math.max(0, Math.min(ZOOMS.length - 1, i))]);
  };

  const cssSize = { width: size.width * zoom, height: size.height * zoom };
  return (
    <div className="modal-backdrop annotate-backdrop">
      <div
        ref={root}
        className="annotate"
        role="dialog"
        aria-modal="true"
        aria-label={`标注 · ${asset.name}`}
        data-testid="annotate"
        tabIndex={-1}
      >
        <div className="annotate-bar">
          <span className="annotate-title">标注 · {asset.name}</span>
          <div className="annotate-tools" role="toolbar" aria-label="标注工具">
            {TOOLS.map(([t, label]) => (
              <button
                key={t}
                aria-pressed={tool === t}
                className={tool === t ? 'active' : ''}
                onClick={() => setTool(t)}
              >
                {label}
              </button>
            ))}
          </div>
          <div className="annotate-colors">
            {COLORS.map((c) => (
              <button
                key={c}
                aria-label={`颜色 ${c}`}
                aria-pressed={color === c}
                className={color === c ? 'swatch active' : 'swatch'}
                style={{ background: c }}
                onClick={() => setColor(c)}
              />
            ))}
          </div>
          <button onClick={() => setEdits(undo)} disabled={edits.past.length === 0} title="Ctrl+Z">
            撤销
          </button>
          <button onClick={() => setEdits(redo)} disabled={edits.future.length === 0} title="Ctrl+Shift+Z">
            重做
          </button>
          <button onClick={() => zoomBy(-1)} aria-label="缩小">
            −
          </button>
          <span className="annotate-zoom" data-testid="annotate-zoom">
            {Math.round(zoom * 100)}%
          </span>
          <button onClick={() => zoomBy(1)} aria-label="放大">
            +
          </button>
        </div>
        <div className="annotate-main">
          <div className="annotate-stage" ref={scroller}>
            {!loaded && <span className="muted">正在读取图片…</span>}
            {loaded?.error && (
              <p className="error-text" role="alert" data-testid="annotate-error">
                <ErrorText text={loaded.error} />
              </p>
            )}
            {img && (
              <div className="annotate-canvas" style={cssSize}>
                <canvas ref={base} width={size.width} height={size.height} style={cssSize} />
                <canvas
                  ref={overlay}
                  width={size.width}
                  height={size.height}
                  style={cssSize}
                  data-testid="annotate-canvas"
                  className={`tool-${tool}`}
                  onPointerDown={onDown}
                  onPointerMove={onMove}
                  onPointerUp={onUp}
                  onWheel={(e) => {
                    if (!e.ctrlKey) return;
                    e.preventDefault();
                    zoomBy(e.deltaY < 0 ? 1 : -1);
                  }}
                />
              </div>
            )}
          </div>
          <aside className="annotate-side">
            <h4>标注（{marks.length}）</h4>
            <ol className="annotate-list" data-testid="annotate-marks">
              {marks.map((m) => (
                <li
                  key={m.id}
                  className={m.id === selected ? 'active' : ''}
                  onClick={() => {
                    setSelected(m.id);
                    setTool('select');
                  }}
                >
                  <span className="mark-dot" style={{ background: m.color }} />
                  <span className="muted">{KIND_TEXT[m.kind]}</span>
                  <span className="mark-token">{m.token}</span>
                </li>
              ))}
            </ol>
            {chosen && (
              <div className="annotate-edit">
                <label className="field">
                  <span>标记文字</span>
                  <input
                    aria-label="标记文字"
                    value={chosen.token}
                    onFocus={() => (tokenBase.current = marks)}
                    onBlur={() => {
                      const before = tokenBase.current;
                      if (before) setEdits((x) => settle(x, before));
                      tokenBase.current = null;
                    }}
                    onChange={(e) => setToken(e.target.value)}
                  />
                </label>
                <button className="danger" onClick={remove}>
                  删除标记
                </button>
              </div>
            )}
            <div className="annotate-actions">
              {busy && <span className="muted">{busy}</span>}
              <button className="primary" disabled={!img || !!busy} onClick={keep} title="Ctrl+S">
                保存到素材库
              </button>
              {props.projects && (
                <label className="field">
                  <span>用作参考的项目</span>
                  <select value={project} aria-label="参考项目" onChange={(e) => setProject(e.target.value)}>
                    <option value="">{props.projects.length ? '选择项目…' : '还没有项目'}</option>
                    {props.projects.map((p) => (
                      <option key={p.id} value={p.id}>
                        {p.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              <button disabled={!img || !!busy || (!!props.projects && !project)} onClick={useAsReference}>
                用作参考
              </button>
              <button onClick={props.onClose}>关闭</button>
            </div>
          </aside>
        </div>
      </div>
    </div>
  );
}
