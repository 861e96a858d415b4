// 图层编辑: one picture's layer document, edited layer by layer on a stage with a layers list,
// saved shortly after each edit, and exported into the library or as a PSD.
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
} from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { notify } from '../common/notices';
import {
  cloudAuthSnapshot,
  layerCloudRequest,
  layerExport,
  layerExportAi,
  layerExportFontNames,
  layerExportPsd,
  layerFonts,
  layerTextRequest,
  layerWorkspaceLoad,
  layerWorkspaceSave,
  saveDialog,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import { convertFileSrc } from '../ipc/client';
import type { Layer, LayerDocument, LayerText } from './document';
import {
  layerName,
  moveLayer,
  nudgeLayer,
  removeLayer,
  resizeLayer,
  restackLayer,
  setOpacity,
  updateLayer,
} from './edit';
import { emptyHistory, loadHistory, pushEdit, redo, storeHistory, undo, type History } from './history';
import { markLayerAsset } from './layerAssets';
import { exportFileName, psdFontFamilies, psdSizeRefusal, writeLayerPsd } from './psdExport';
import { flatten, loadImage, psdPixels, recognitionJpeg, textDataUrl, toBase64 } from './render';
import {
  decomposeRequest,
  driveLayerJob,
  editRequest,
  JobEndedError,
  layerBusyText,
  offersService,
  regeneratedImage,
  serviceUnavailableText,
  type LayerPending,
  type LayerRequest,
  type LayerService,
} from './split';
import { createSaver } from './saver';
import { copySize, stageCopy } from './stageCopies';
import { editText, fallbackFonts, newText, toPicture, toText } from './text';
import { driveTextJob, textBusyText, textImage, type TextPending } from './textJob';
import './layers.css';
import { ErrorText } from '../common/ErrorText';

const SAVE_DELAY_MS = 600;

/** Pictures whose layer job (a split or a regeneration) this page is following now. */
const splitting = new Set<string>();
/** Pictures whose text recognition this page is following now. */
const recognising = new Set<string>();

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** A picture as PNG in base64, as the layer services take it. */
async function picturePng(src: string): Promise<string> {
  const png = 'data:image/png;base64,';
  if (src.startsWith(png)) return src.slice(png.length);
  const img = await loadImage(src);
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  c.getContext('2d')!.drawImage(img, 0, 0);
  return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
}

interface Editing {
  doc: LayerDocument | null;
  history: History;
  /** Counts the edits: each one is saved. */
  edits: number;
}

type Workspace = Record<string, unknown>;

function asWorkspace(v: unknown): Workspace {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Workspace) : {};
}

const typing = (t: EventTarget) =>
  t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;

interface Drag {
  id: string;
  mode: 'move' | 'resize';
  from: LayerDocument;
  start: { x: number; y: number };
  layer: Layer;
  /** Where the pointer has taken the document; stored only when the pointer lets go. */
  doc: LayerDocument;
}

export function LayerEditor(props: { asset: Asset; onClose: () => void }) {
  const { asset } = props;
  const root = useRef<HTMLDivElement>(null);
  const [loaded, setLoaded] = useState<{ error: string | null } | null>(null);
  const base = useRef<Workspace>({});
  const [state, setState] = useState<Editing>({ doc: null, history: emptyHistory, edits: 0 });
  const stateNow = useRef(state);
  useEffect(() => {
    stateNow.current = state;
  }, [state]);
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<{
    text: string;
    busy: boolean;
    error?: boolean;
    progress?: number | null;
  } | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const [saveError, setSaveError] = useState<string | null>(null);
  const drag = useRef<Drag | null>(null);
  const [fonts, setFonts] = useState<string[]>(fallbackFonts);
  const fontsNow = useRef(fonts);
  useEffect(() => {
    fontsNow.current = fonts;
  }, [fonts]);
  useEffect(() => {
    layerFonts().then(
      (list) => Array.isArray(list) && list.length > 0 && setFonts(list),
      () => {},
    );
  }, []);

  const saver = useMemo(
    () =>
      createSaver(
        (workspace: Workspace) => layerWorkspaceSave({ assetId: asset.id, workspace }),
        SAVE_DELAY_MS,
        (e) => {
          if (e === null) {
            markLayerAsset(asset.id);
            setSaveError(null);
          } else setSaveError(errorText(e));
        },
      ),
    [asset.id],
  );

  const close = useCallback(() => {
    void saver.flush().finally(props.onClose);
  }, [saver, props.onClose]);
  useCountedModal();

  useEffect(() => {
    let live = true;
    layerWorkspaceLoad({ assetId: asset.id }).then(
      (v) => {
        if (!live) return;
        const ws = asWorkspace(v);
        base.current = ws;
        const doc = (ws.document as LayerDocument | null | undefined) ?? null;
        setState({ doc, history: { undo: loadHistory(ws.history, doc), redo: [] }, edits: 0 });
        setLoaded({ error: null });
        // A job that was sent before goes on where it was, never sent anew.
        const pending = ws.pending as LayerPending | null | undefined;
        if (pending && !splitting.has(asset.id)) void follow.current(pending);
        const textPending = ws.textPending as TextPending | null | undefined;
        if (textPending && !recognising.has(asset.id)) void followText.current(textPending);
      },
      (e) => live && setLoaded({ error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.id]);

  // Every edit is saved with the undo list as it stands; the record's other members stay as loaded.
  useEffect(() => {
    if (state.edits === 0) return;
    base.current = { ...base.current, document: state.doc, history: storeHistory(state.history.undo, state.doc) };
    // A recognition whose layer is gone could never be used, and its entry would make every save refused.
    const textPending = base.current.textPending as TextPending | null | undefined;
    if (textPending && !state.doc?.layers.some((l) => l.id === textPending.layerId && !l.background)) {
      base.current = { ...base.current, textPending: null };
    }
    saver.schedule(base.current);
  }, [state, saver]);

  /** One edit: the document before it goes onto the undo list. */
  const apply = useCallback((edit: (doc: LayerDocument) => LayerDocument) => {
    setState((s) => {
      if (!s.doc) return s;
      const next = edit(s.doc);
      return next === s.doc ? s : { doc: next, history: pushEdit(s.history, s.doc), edits: s.edits + 1 };
    });
  }, []);

  const step = useCallback((back: boolean) => {
    setState((s) => {
      if (!s.doc) return s;
      const r = back ? undo(s.history, s.doc) : redo(s.history, s.doc);
      return r ? { doc: r.doc, history: r.history, edits: s.edits + 1 } : s;
    });
  }, []);

  /** Drops a finished job's entry from the record and saves it. */
  const settle = (key: 'pending' | 'textPending') => {
    base.current = { ...base.current, [key]: null };
    saver.schedule(base.current);
  };

  const follow = useRef(async (pending: LayerPending) => {
    const regen = pending.layerId != null;
    const label = regen ? '正在重新生成图层…' : '正在拆分图层…';
    const text = (progress: number | null) => (progress === null ? label : `${label} ${Math.round(progress)}%`);
    splitting.add(asset.id);
    setStatus({ text: text(null), busy: true, progress: null });
    try {
      const answer = await driveLayerJob(pending, {
        cloud: (request) => layerCloudRequest({ request }),
        wait,
        live: () => alive.current,
        onProgress: (progress) => alive.current && setStatus({ text: text(progress), busy: true, progress }),
      });
      if (!answer) return;
      if (regen) {
        const image = regeneratedImage(answer);
        if (!image) throw new JobEndedError(serviceUnavailableText);
        if (!stateNow.current.doc?.layers.some((l) => l.id === pending.layerId)) {
          throw new JobEndedError('原图层已删除，重新生成的图片未使用');
        }
        base.current = { ...base.current, pending: null };
        apply((d) => updateLayer(d, pending.layerId!, { dataUrl: image }));
        setStatus({ text: '图层已重新生成', busy: false });
        return;
      }
      const next = (answer.layer_result as { document?: LayerDocument } | null)?.document;
      if (!next) throw new JobEndedError(serviceUnavailableText);
      base.current = { ...base.current, pending: null };
      setState((s) => ({ doc: next, history: s.doc ? pushEdit(s.history, s.doc) : s.history, edits: s.edits + 1 }));
      setSelected(null);
      setStatus({ text: '拆分完成', busy: false });
    } catch (e) {
      // The job is over: its request is dropped so that a new one can start.
      if (e instanceof JobEndedError) settle('pending');
      if (alive.current) setStatus({ text: errorText(e), busy: false, error: true });
    } finally {
      splitting.delete(asset.id);
    }
  });

  const followText = useRef(async (pending: TextPending) => {
    recognising.add(asset.id);
    setStatus({ text: '正在识别文字…', busy: true, progress: null });
    try {
      const found = await driveTextJob(pending, {
        cloud: (request) => layerTextRequest({ request }),
        wait,
        live: () => alive.current,
      });
      if (!found) return;
      const layer = stateNow.current.doc?.layers.find((l) => l.id === pending.layerId);
      if (!layer) throw new JobEndedError('原图层已删除，识别出的文字未使用');
      base.current = { ...base.current, textPending: null };
      // The layer keeps its box and shows the recognised text; its picture stays for 恢复原图片层.
      apply((d) =>
        updateLayer(d, layer.id, { text: { ...newText(layer, fontsNow.current), ...found }, textBackup: null }),
      );
      setSelected(layer.id);
      setStatus({ text: '文字识别完成，图层已转为文字', busy: false });
    } catch (e) {
      if (e instanceof JobEndedError) settle('textPending');
      if (alive.current) setStatus({ text: errorText(e), busy: false, error: true });
    } finally {
      recognising.delete(asset.id);
    }
  });

  /** Keeps `record` before anything is sent, so that a reload finds the job instead of making another. */
  const keep = async (record: Workspace) => {
    await saver.flush();
    await layerWorkspaceSave({ assetId: asset.id, workspace: record });
    base.current = record;
    markLayerAsset(asset.id);
  };

  const signedInUser = async () => {
    const userId = (await cloudAuthSnapshot()).user_id;
    if (!userId) throw new Error('请先登录 Quorvelle Cloud');
    return userId;
  };

  /** Whether another cloud job of this picture runs (and says so); one kept but not followed goes on. */
  const jobBusy = (layerId: string | null): boolean => {
    const pending = base.current.pending as LayerPending | null | undefined;
    const textPending = base.current.textPending as TextPending | null | undefined;
    if (recognising.has(asset.id) || splitting.has(asset.id)) {
      setStatus({
        text: recognising.has(asset.id) ? textBusyText : layerBusyText(pending ?? { layerId }),
        busy: false,
        error: true,
      });
      return true;
    }
    if (pending) void follow.current(pending);
    else if (textPending) void followText.current(textPending);
    return Boolean(pending || textPending);
  };

  const startLayerJob = async (
    service: LayerService,
    layerId: string | null,
    request: (key: string) => Promise<LayerRequest>,
  ) => {
    if (jobBusy(layerId)) return;
    splitting.add(asset.id);
    let pending: LayerPending;
    try {
      setStatus({ text: layerId ? '正在准备重新生成…' : '正在准备拆分…', busy: true });
      if (!offersService(await layerCloudRequest({ request: { action: 'layer_quote' } }), service)) {
        throw new Error(serviceUnavailableText);
      }
      const userId = await signedInUser();
      pending = { userId, layerId, request: await request(`layers-${crypto.randomUUID()}`) };
      await keep({ ...base.current, pending });
    } catch (e) {
      splitting.delete(asset.id);
      setStatus({ text: errorText(e), busy: false, error: true });
      return;
    }
    await follow.current(pending);
  };

  const startSplit = () =>
    startLayerJob('image_layer_decompose', null, async (key) => {
      if (!asset.store_path) throw new Error('原素材已不存在');
      return decomposeRequest(await picturePng(convertFileSrc(asset.store_path)), key);
    });

  const startRegenerate = (layer: Layer, prompt: string) => {
    if (!prompt.trim()) {
      setStatus({ text: '请先写下重新生成的描述', busy: false, error: true });
      return;
    }
    if (!layer.dataUrl) return;
    const src = layer.dataUrl;
    void startLayerJob('image_layer_edit', layer.id, async (key) => editRequest(await picturePng(src), prompt, key));
  };

  const startRecognition = async (layer: Layer) => {
    if (layer.background || layer.text || jobBusy(layer.id)) return;
    recognising.add(asset.id);
    let pending: TextPending;
    try {
      setStatus({ text: '正在准备文字识别…', busy: true });
      const image = textImage(await recognitionJpeg(layer));
      const userId = await signedInUser();
      pending = {
        allowCreate: true,
        idempotencyKey: `layer-text-${crypto.randomUUID()}`,
        userId,
        layerId: layer.id,
        image,
      };
      await keep({ ...base.current, textPending: pending });
    } catch (e) {
      recognising.delete(asset.id);
      setStatus({ text: errorText(e), busy: false, error: true });
      return;
    }
    await followText.current(pending);
  };

  const doc = state.doc;
  const chosen = doc?.layers.find((l) => l.id === selected) ?? null;

  const onKey = (e: KeyboardEvent) => {
    if (typing(e.target)) return;
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key.toLowerCase() === 'z') {
      e.preventDefault();
      step(!e.shiftKey);
      return;
    }
    if (!chosen) return;
    const by = e.shiftKey ? 10 : 1;
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [-by, 0],
      ArrowRight: [by, 0],
      ArrowUp: [0, -by],
      ArrowDown: [0, by],
    };
    const m = moves[e.key];
    if (m) {
      e.preventDefault();
      apply((d) => nudgeLayer(d, chosen.id, m[0], m[1]));
    } else if (e.key === 'Delete' && !chosen.background) {
      e.preventDefault();
      apply((d) => removeLayer(d, chosen.id));
      setSelected(null);
    }
  };

  // The stage: the document scaled to fit its box.
  const stageBox = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState({ width: 800, height: 600 });
  useEffect(() => {
    const el = stageBox.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setRoom({ width: el.clientWidth - 32, height: el.clientHeight - 32 }));
    ro.observe(el);
    return () => ro.disconnect();
  }, [loaded]);
  const scale = doc ? Math.min(1, room.width / doc.width, room.height / doc.height) : 1;

  // A drag moves the layer's element and its frame on screen only, so that no other layer is drawn
  // again; the document changes (one undo step) when the pointer lets go.
  const stage = useRef<HTMLDivElement>(null);
  const shownBox = (d: Drag, l: Layer) => {
    const el = stage.current?.querySelector<HTMLElement>(`.layer-img[data-layer-id="${CSS.escape(d.id)}"]`);
    const frame = stage.current?.querySelector<HTMLElement>('.layer-frame');
    for (const e of [el, frame]) {
      if (!e) continue;
      const moved = l.x !== d.layer.x || l.y !== d.layer.y;
      e.style.transform = moved ? `translate(${(l.x - d.layer.x) * scale}px, ${(l.y - d.layer.y) * scale}px)` : '';
      e.style.width = `${l.width * scale}px`;
      e.style.height = `${l.height * scale}px`;
    }
    if (el) el.style.willChange = drag.current === d ? 'transform' : '';
  };
  const startDrag = (e: PointerEvent, layer: Layer, mode: Drag['mode']) => {
    if (!doc || e.button !== 0) return;
    e.stopPropagation();
    setSelected(layer.id);
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    drag.current = { id: layer.id, mode, from: doc, start: { x: e.clientX, y: e.clientY }, layer, doc };
    shownBox(drag.current, layer);
  };
  const moveDrag = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = (e.clientX - d.start.x) / scale;
    const dy = (e.clientY - d.start.y) / scale;
    d.doc =
      d.mode === 'move'
        ? moveLayer(d.from, d.id, d.layer.x + dx, d.layer.y + dy)
        : resizeLayer(d.from, d.id, d.layer.width + dx, d.layer.height + dy);
    const l = d.doc.layers.find((x) => x.id === d.id);
    if (l) shownBox(d, l);
  };
  /** Ends the drag and puts the element back where the document has it; a stored move then redraws it there. */
  const stopDrag = (): Drag | null => {
    const d = drag.current;
    drag.current = null;
    if (d) shownBox(d, d.layer);
    return d;
  };
  const endDrag = () => {
    const d = stopDrag();
    if (!d || d.doc === d.from) return;
    const next = d.doc;
    setState((s) => (s.doc !== d.from ? s : { doc: next, history: pushEdit(s.history, d.from), edits: s.edits + 1 }));
  };
  // Esc during a drag puts the layer back instead of closing the editor.
  useModalLayer(root, () => stopDrag() ?? close());
  const layerAt = (e: { target: EventTarget }) => {
    const id = (e.target as HTMLElement).closest?.('.layer-img')?.getAttribute('data-layer-id');
    return doc?.layers.find((l) => l.id === id) ?? null;
  };
  const onStageDown = (e: PointerEvent) => {
    const l = layerAt(e);
    if (l) startDrag(e, l, 'move');
  };
  const onStageDoubleClick = (e: MouseEvent) => {
    const l = layerAt(e);
    if (l) apply((d) => toText(d, l.id, fonts));
  };

  const run = async (start: string, work: () => Promise<string | null>) => {
    if (status?.busy) return;
    setStatus({ text: start, busy: true });
    try {
      const done = await work();
      setStatus(done === null ? null : { text: done, busy: false });
    } catch (e) {
      setStatus({ text: errorText(e), busy: false, error: true });
    }
  };

  const exportToLibrary = () =>
    run('正在合成图片…', async () => {
      if (!doc) return null;
      const dataUrl = (await flatten(doc)).toDataURL('image/png');
      const made = await layerExport({ assetId: asset.id, document: doc, dataUrl, projectId: null, workflow: null });
      markLayerAsset(made.id);
      base.current = { ...base.current, document: doc, history: storeHistory(state.history.undo, doc) };
      saver.schedule(base.current);
      await saver.flush();
      const text = '合成图片已保存到素材库，并保留可编辑图层';
      notify(text);
      return text;
    });

  const exportPsd = async () => {
    if (!doc || status?.busy) return;
    const path = await saveDialog({
      title: '导出 PSD',
      defaultPath: exportFileName(asset.name, 'psd'),
      filters: [{ name: 'Photoshop 图层工程', extensions: ['psd'] }],
    }).catch((e: unknown) => {
      setStatus({ text: errorText(e), busy: false, error: true });
      return null;
    });
    if (!path) return;
    await run('正在导出 PSD 图层工程…', async () => {
      const refusal = psdSizeRefusal(doc);
      if (refusal) throw new Error(refusal);
      const fonts = psdFontFamilies(doc);
      const names = fonts.length > 0 ? await layerExportFontNames({ fonts }) : {};
      const { composite, layers } = await psdPixels(doc);
      const bytes = writeLayerPsd(doc, composite, layers, names, { thumbnail: true });
      await layerExportPsd({ path, base64: toBase64(bytes) });
      notify('PSD 工程已导出');
      return `PSD 工程已导出：${path}`;
    });
  };

  const exportAi = async () => {
    if (!doc || status?.busy) return;
    const path = await saveDialog({
      title: '导出 AI',
      defaultPath: exportFileName(asset.name, 'ai'),
      filters: [{ name: 'Adobe Illustrator 工程', extensions: ['ai'] }],
    }).catch((e: unknown) => {
      setStatus({ text: errorText(e), busy: false, error: true });
      return null;
    });
    if (!path) return;
    await run('正在导出 AI 工程…', async () => {
      // Illustrator's notes (fonts it could not match) are worth more than the success line.
      const warnings = (await layerExportAi({ path, document: doc })).trim();
      notify('AI 工程已导出');
      return warnings || `AI 工程已导出：${path}`;
    });
  };

  const picture = asset.store_path ? convertFileSrc(asset.store_path) : null;
  const rows = doc ? doc.layers.map((l, i) => ({ l, i })).reverse() : [];

  return (
    <div className="layer-editor-backdrop">
      <div
        ref={root}
        className="layer-editor"
        role="dialog"
        aria-modal="true"
        aria-label={`图层编辑 · ${asset.name}`}
        data-testid="layer-editor"
        tabIndex={-1}
        onKeyDown={onKey}
      >
        <header className="layer-editor-bar">
          <h2>图层编辑 · {asset.name}</h2>
          <div className="layer-editor-actions">
            <button onClick={() => step(true)} disabled={!state.history.undo.length} title="Ctrl+Z">
              撤销
            </button>
            <button onClick={() => step(false)} disabled={!state.history.redo.length} title="Ctrl+Shift+Z">
              重做
            </button>
            <button onClick={() => void startSplit()}>拆分</button>
            <button onClick={exportToLibrary} disabled={!doc || status?.busy}>
              导出到素材库
            </button>
            <button onClick={() => void exportPsd()} disabled={!doc || status?.busy}>
              导出 PSD
            </button>
            <button onClick={() => void exportAi()} disabled={!doc || status?.busy}>
              导出 AI
            </button>
            <button onClick={close}>关闭</button>
          </div>
        </header>
        {(status || saveError) && (
          <div className="layer-status" role="status" data-testid="layer-status">
            {status?.busy &&
              (typeof status.progress === 'number' ? (
                <progress aria-label="进度" max={100} value={status.progress} />
              ) : (
                <progress aria-label="进度" />
              ))}
            {status && <span className={status.error ? 'error-text' : undefined}>{status.text}</span>}
            {saveError && (
              <span className="error-text" data-testid="layer-save-error">
                保存失败：
                <ErrorText text={saveError} />
              </span>
            )}
          </div>
        )}
        <div className="layer-editor-body">
          <div
            className="layer-stage-box"
            ref={stageBox}
            onPointerDown={() => setSelected(null)}
            onPointerMove={moveDrag}
            onPointerUp={endDrag}
            onPointerCancel={endDrag}
          >
            {!loaded && <span className="muted">正在读取分层工程…</span>}
            {loaded?.error && (
              <p className="error-text">
                读取分层工程失败：
                <ErrorText text={loaded.error} />
              </p>
            )}
            {loaded && !loaded.error && !doc && (
              <div className="layer-empty" data-testid="layer-empty">
                {picture && <img src={picture} alt={asset.name} />}
                <p className="muted">这张图片还没有拆分成图层。</p>
              </div>
            )}
            {doc && (
              <div
                ref={stage}
                className="layer-stage"
                data-testid="layer-stage"
                onPointerDown={onStageDown}
                onDoubleClick={onStageDoubleClick}
                style={{ width: doc.width * scale, height: doc.height * scale }}
              >
                {doc.layers.map((l) => (l.visible ? <LayerPicture key={l.id} layer={l} scale={scale} /> : null))}
                {chosen && (
                  <div
                    className="layer-frame"
                    data-testid="layer-frame"
                    style={{
                      left: chosen.x * scale,
                      top: chosen.y * scale,
                      width: chosen.width * scale,
                      height: chosen.height * scale,
                    }}
                    onPointerDown={(e) => startDrag(e, chosen, 'move')}
                    onDoubleClick={() => apply((d) => toText(d, chosen.id, fonts))}
                  >
                    <span
                      className="layer-handle"
                      data-testid="layer-resize"
                      aria-label="调整大小"
                      onPointerDown={(e) => startDrag(e, chosen, 'resize')}
                    />
                  </div>
                )}
              </div>
            )}
          </div>
          <aside className="layer-side">
            <h3>图层</h3>
            <ul className="layer-list" aria-label="图层" data-testid="layer-list">
              {rows.map(({ l, i }) => (
                <LayerRow
                  key={l.id}
                  layer={l}
                  index={i}
                  count={rows.length}
                  selected={l.id === selected}
                  onSelect={() => setSelected(l.id)}
                  onEdit={apply}
                />
              ))}
            </ul>
            {chosen && (
              <div className="layer-box-fields" data-testid="layer-box">
                {(['x', 'y', 'width', 'height'] as const).map((k) => (
                  <label key={k}>
                    {{ x: 'X', y: 'Y', width: '宽', height: '高' }[k]}
                    <input
                      type="number"
                      value={Math.round(chosen[k])}
                      onChange={(e) => {
                        const v = Number(e.target.value);
                        if (!Number.isFinite(v) || e.target.value === '') return;
                        apply((d) =>
                          k === 'x' || k === 'y'
                            ? moveLayer(d, chosen.id, k === 'x' ? v : chosen.x, k === 'y' ? v : chosen.y)
                            : resizeLayer(
                                d,
                                chosen.id,
                                k === 'width' ? v : chosen.width,
                                k === 'height' ? v : chosen.height,
                              ),
                        );
                      }}
                    />
                  </label>
                ))}
                {!chosen.background &&
                  (chosen.text ? (
                    <button onClick={() => apply((d) => toPicture(d, chosen.id))}>恢复原图片层</button>
                  ) : (
                    <button onClick={() => apply((d) => toText(d, chosen.id, fonts))}>转为文字图层</button>
                  ))}
                {!chosen.background && !chosen.text && (
                  <>
                    <button onClick={() => void startRecognition(chosen)}>识别文字</button>
                    <Regenerate key={chosen.id} onStart={(prompt) => startRegenerate(chosen, prompt)} />
                  </>
                )}
                {chosen.text && (
                  <TextFields
                    key={chosen.id}
                    layer={chosen}
                    fonts={fonts}
                    onEdit={(patch) => apply((d) => editText(d, chosen.id, patch))}
                  />
                )}
                <button
                  className="danger"
                  disabled={chosen.background}
                  onClick={() => {
                    apply((d) => removeLayer(d, chosen.id));
                    setSelected(null);
                  }}
                >
                  删除图层
                </button>
              </div>
            )}
          </aside>
        </div>
      </div>
    </div>
  );
}

/** One layer on the stage, shown from a copy at its size on screen; an edit of another layer leaves it be. */
const LayerPicture = memo(function LayerPicture(props: { layer: Layer; scale: number }) {
  const { layer: l, scale } = props;
  const src = l.text ? textDataUrl(l.text) : l.dataUrl;
  const size = copySize(l.width, l.height, scale, window.devicePixelRatio || 1);
  const [copy, setCopy] = useState<string | null>(null);
  useEffect(() => {
    if (!src) return;
    let live = true;
    // The last copy stays on screen until the new one is ready.
    stageCopy(src, size.width, size.height).then(
      (url) => live && setCopy(url),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [src, size.width, size.height]);
  return (
    <img
      src={copy ?? undefined}
      alt=""
      draggable={false}
      data-layer-id={l.id}
      className="layer-img"
      style={{
        left: l.x * scale,
        top: l.y * scale,
        width: l.width * scale,
        height: l.height * scale,
        opacity: l.opacity,
      }}
    />
  );
});

function LayerRow(props: {
  layer: Layer;
  index: number;
  count: number;
  selected: boolean;
  onSelect: () => void;
  onEdit: (edit: (doc: LayerDocument) => LayerDocument) => void;
}) {
  const { layer: l, index } = props;
  const name = layerName(l, index);
  const [draft, setDraft] = useState<string | null>(null);
  const commitName = () => {
    if (draft === null) return;
    const next = draft.trim();
    setDraft(null);
    if (next && next !== name) props.onEdit((d) => updateLayer(d, l.id, { name: next }));
  };
  return (
    <li
      className={`layer-row${props.selected ? ' selected' : ''}`}
      data-testid="layer-row"
      data-layer-id={l.id}
      aria-selected={props.selected}
      onClick={props.onSelect}
    >
      <input
        type="checkbox"
        checked={l.visible}
        aria-label={`显示 ${name}`}
        onChange={(e) => props.onEdit((d) => updateLayer(d, l.id, { visible: e.target.checked }))}
      />
      <input
        className="layer-name"
        aria-label="图层名称"
        value={draft ?? name}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={commitName}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commitName();
          if (e.key === 'Escape' && draft !== null) {
            e.stopPropagation();
            setDraft(null);
          }
        }}
      />
      <input
        className="layer-opacity"
        type="number"
        min={0}
        max={100}
        aria-label={`不透明度 ${name}`}
        value={Math.round(l.opacity * 100)}
        onChange={(e) => {
          if (e.target.value === '') return;
          const v = Number(e.target.value) / 100;
          props.onEdit((d) => setOpacity(d, l.id, v));
        }}
      />
      <button
        aria-label={`上移 ${name}`}
        title="上移"
        disabled={l.background || index === props.count - 1}
        onClick={() => props.onEdit((d) => restackLayer(d, l.id, 1))}
      >
        ↑
      </button>
      <button
        aria-label={`下移 ${name}`}
        title="下移"
        disabled={l.background || index <= 1}
        onClick={() => props.onEdit((d) => restackLayer(d, l.id, -1))}
      >
        ↓
      </button>
    </li>
  );
}

function Regenerate(props: { onStart: (prompt: string) => void }) {
  const [prompt, setPrompt] = useState('');
  return (
    <div className="layer-regenerate">
      <textarea
        aria-label="重新生成描述"
        placeholder="描述这个图层要变成什么"
        maxLength={2000}
        value={prompt}
        onChange={(e) => setPrompt(e.target.value)}
      />
      <button onClick={() => props.onStart(prompt)}>重新生成</button>
    </div>
  );
}

function TextFields(props: { layer: Layer; fonts: string[]; onEdit: (patch: Partial<LayerText>) => void }) {
  const text = props.layer.text!;
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft !== null && draft !== text.content) props.onEdit({ content: draft });
    setDraft(null);
  };
  const fonts = props.fonts.includes(text.fontFamily) ? props.fonts : [text.fontFamily, ...props.fonts];
  const num = (key: 'fontSize' | 'lineHeight' | 'letterSpacing', label: string, min: number, max: number, step = 1) => (
    <label>
      {label}
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={text[key]}
        onChange={(e) => {
          const v = Number(e.target.value);
          if (e.target.value !== '' && Number.isFinite(v) && v >= min && v <= max) props.onEdit({ [key]: v });
        }}
      />
    </label>
  );
  return (
    <div className="layer-text-fields" data-testid="layer-text">
      <textarea
        aria-label="文字内容"
        maxLength={5000}
        value={draft ?? text.content}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={commit}
      />
      <label>
        字体
        <select value={text.fontFamily} onChange={(e) => props.onEdit({ fontFamily: e.target.value })}>
          {fonts.map((f) => (
            <option key={f} value={f}>
              {f}
            </option>
          ))}
        </select>
      </label>
      {num('fontSize', '字号', 1, 2000)}
      {num('lineHeight', '行高', 0.5, 5, 0.1)}
      {num('letterSpacing', '字距', -50, 200)}
      <label>
        颜色
        <input type="color" value={text.color} onChange={(e) => props.onEdit({ color: e.target.value })} />
      </label>
      <label>
        <input type="checkbox" checked={text.bold} onChange={(e) => props.onEdit({ bold: e.target.checked })} />
        加粗
      </label>
      <label>
        对齐
        <select value={text.align} onChange={(e) => props.onEdit({ align: e.target.value as LayerText['align'] })}>
          <option value="left">左</option>
          <option value="center">中</option>
          <option value="right">右</option>
        </select>
      </label>
    </div>
  );
}
