// One row of the layer editor's layers list: shown or hidden, its name, opacity and place in the stack.
import { useState } from 'react';
import type { Layer, LayerDocument } from './document';
import { layerName, restackLayer, setOpacity, updateLayer } from './edit';

export function LayerRow(props: {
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
