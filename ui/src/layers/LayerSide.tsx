// The layer editor's side: the layers list, top layer first, and the chosen layer's fields.
import type { Layer, LayerDocument } from './document';
import { LayerBoxFields } from './LayerBoxFields';
import { LayerRow } from './LayerRow';
import type { LayerRecord } from './useLayerDocument';

export function LayerSide(props: {
  doc: LayerDocument | null;
  selected: string | null;
  chosen: Layer | null;
  fonts: string[];
  apply: LayerRecord['apply'];
  setSelected: (id: string | null) => void;
  onRecognise: (layer: Layer) => void;
  onRegenerate: (layer: Layer, prompt: string) => void;
}) {
  const { doc, chosen, apply, setSelected } = props;
  const rows = doc ? doc.layers.map((l, i) => ({ l, i })).reverse() : [];
  return (
    <aside className="layer-side">
      <h3>图层</h3>
      <ul className="layer-list" aria-label="图层" data-testid="layer-list">
        {rows.map(({ l, i }) => (
          <LayerRow
            key={l.id}
            layer={l}
            index={i}
            count={rows.length}
            selected={l.id === props.selected}
            onSelect={() => setSelected(l.id)}
            onEdit={apply}
          />
        ))}
      </ul>
      {chosen && (
        <LayerBoxFields
          layer={chosen}
          fonts={props.fonts}
          apply={apply}
          onRecognise={() => props.onRecognise(chosen)}
          onRegenerate={(prompt) => props.onRegenerate(chosen, prompt)}
          onRemoved={() => setSelected(null)}
        />
      )}
    </aside>
  );
}
