// The layer editor's keys: undo and redo, and the arrows and Delete on the chosen layer.
import type { KeyboardEvent } from 'react';
import type { Layer } from './document';
import { nudgeLayer, removeLayer } from './edit';
import type { LayerRecord } from './useLayerDocument';

const typing = (t: EventTarget) =>
  t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;

export function layerKeyHandler(
  record: Pick<LayerRecord, 'apply' | 'step'>,
  chosen: Layer | null,
  setSelected: (id: string | null) => void,
) {
  const { apply, step } = record;
  return (e: KeyboardEvent) => {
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
}
