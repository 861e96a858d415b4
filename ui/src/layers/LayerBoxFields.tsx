// The layer editor's fields for the chosen layer: its box, its kind, its cloud jobs and its text.
import { useState } from 'react';
import type { Layer, LayerDocument, LayerText } from './document';
import { moveLayer, removeLayer, resizeLayer } from './edit';
import { editText, toPicture, toText } from './text';

/** The chosen layer's box, kind and jobs. */
export function LayerBoxFields(props: {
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
