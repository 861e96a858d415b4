// 图层编辑: one picture's layer document, edited layer by layer on a stage with a layers list,
// saved shortly after each edit, and exported into the library or as a PSD.
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { layerFonts } from '../ipc/commands';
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
import { textDataUrl } from './render';
import { copySize, stageCopy } from './stageCopies';
import { editText, fallbackFonts, toPicture, toText } from './text';
import { useLayerDocument } from './useLayerDocument';
import { useLayerDrag } from './useLayerDrag';
import { useLayerExports } from './useLayerExports';
import { useLayerJobs, type LayerStatus } from './useLayerJobs';
import './layers.css';
import { ErrorText } from '../common/ErrorText';

const typing = (t: EventTarget) =>
  t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;

/** The fonts of this machine, the built-in list until the back end has answered. */
function useFonts() {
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
  return { fonts, fontsNow };
}

export function LayerEditor(props: { asset: Asset; onClose: () => void }) {
  const { asset } = props;
  const root = useRef<HTMLDivElement>(null);
  const record = useLayerDocument(asset.id);
  const { loaded, state, saveError, saver, apply, step } = record;
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<LayerStatus | null>(null);
  const { fonts, fontsNow } = useFonts();
  const jobs = useLayerJobs(asset, record, fontsNow, setStatus, setSelected);
  const doc = state.doc;
  const drag = useLayerDrag(record, doc, fonts, setSelected);
  const { stageBox, stage, scale, startDrag } = drag;
  const exports = useLayerExports(asset, record, status, setStatus);

  const close = useCallback(() => {
    void saver.flush().finally(props.onClose);
  }, [saver, props.onClose]);
  useCountedModal();
  // Esc during a drag puts the layer back instead of closing the editor.
  useModalLayer(root, () => drag.stopDrag() ?? close());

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
            <button onClick={() => void jobs.startSplit()}>拆分</button>
            <button onClick={() => void exports.exportToLibrary()} disabled={!doc || status?.busy}>
              导出到素材库
            </button>
            <button onClick={() => void exports.exportPsd()} disabled={!doc || status?.busy}>
              导出 PSD
            </button>
            <button onClick={() => void exports.exportAi()} disabled={!doc || status?.busy}>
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
            onPointerMove={drag.moveDrag}
            onPointerUp={drag.endDrag}
            onPointerCancel={drag.endDrag}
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
                onPointerDown={drag.onStageDown}
                onDoubleClick={drag.onStageDoubleClick}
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
              <LayerBoxFields
                layer={chosen}
                fonts={fonts}
                apply={apply}
                onRecognise={() => void jobs.startRecognition(chosen)}
                onRegenerate={(prompt) => jobs.startRegenerate(chosen, prompt)}
                onRemoved={() => setSelected(null)}
              />
            )}
          </aside>
        </div>
      </div>
    </div>
  );
}

/** The chosen layer's box, kind and jobs. */
function LayerBoxFields(props: {
  layer: Layer;
  fonts: string[];
  apply: (edit: (doc: LayerDocument) => LayerDocument) => void;
  onRecognise: () => void;
  onRegenerate: (prompt: string) => void;
  onRemoved: () => void;
}) {
  const { layer, fonts, apply } = props;
  return (
    <div className="layer-box-fields" data-testid="layer-box">
      {(['x', 'y', 'width', 'height'] as const).map((k) => (
        <label key={k}>
          {{ x: 'X', y: 'Y', width: '宽', height: '高' }[k]}
          <input
            type="number"
            value={Math.round(layer[k])}
            onChange={(e) => {
              const v = Number(e.target.value);
              if (!Number.isFinite(v) || e.target.value === '') return;
              apply((d) =>
                k === 'x' || k === 'y'
                  ? moveLayer(d, layer.id, k === 'x' ? v : layer.x, k === 'y' ? v : layer.y)
                  : resizeLayer(d, layer.id, k === 'width' ? v : layer.width, k === 'height' ? v : layer.height),
              );
            }}
          />
        </label>
      ))}
      {!layer.background &&
        (layer.text ? (
          <button onClick={() => apply((d) => toPicture(d, layer.id))}>恢复原图片层</button>
        ) : (
          <button onClick={() => apply((d) => toText(d, layer.id, fonts))}>转为文字图层</button>
        ))}
      {!layer.background && !layer.text && (
        <>
          <button onClick={() => props.onRecognise()}>识别文字</button>
          <Regenerate key={layer.id} onStart={props.onRegenerate} />
        </>
      )}
      {layer.text && (
        <TextFields
          key={layer.id}
          layer={layer}
          fonts={fonts}
          onEdit={(patch) => apply((d) => editText(d, layer.id, patch))}
        />
      )}
      <button
        className="danger"
        disabled={layer.background}
        onClick={() => {
          apply((d) => removeLayer(d, layer.id));
          props.onRemoved();
        }}
      >
        删除图层
      </button>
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
