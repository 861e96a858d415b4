// The edits of the layer editor, each a new document (the old one goes onto the undo list).
import type { Layer, LayerDocument } from './document';

const COORD_LIMIT = 100_000;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function updateLayer(doc: LayerDocument, id: string, patch: Partial<Layer>): LayerDocument {
  return { ...doc, layers: doc.layers.map((l) => (l.id === id ? { ...l, ...patch } : l)) };
}

export function moveLayer(doc: LayerDocument, id: string, x: number, y: number): LayerDocument {
  return updateLayer(doc, id, {
    x: Math.round(clamp(x, -COORD_LIMIT, COORD_LIMIT)),
    y: Math.round(clamp(y, -COORD_LIMIT, COORD_LIMIT)),
  });
}

export function nudgeLayer(doc: LayerDocument, id: string, dx: number, dy: number): LayerDocument {
  const l = doc.layers.find((l) => l.id === id);
  return l ? moveLayer(doc, id, l.x + dx, l.y + dy) : doc;
}

/** A box of at least one pixel each way, within the sizes the back end accepts. */
export function resizeLayer(doc: LayerDocument, id: string, width: number, height: number): LayerDocument {
  return updateLayer(doc, id, {
    width: Math.round(clamp(width, 1, COORD_LIMIT)),
    height: Math.round(clamp(height, 1, COORD_LIMIT)),
  });
}

export function setOpacity(doc: LayerDocument, id: string, opacity: number): LayerDocument {
  return updateLayer(doc, id, { opacity: clamp(Number.isFinite(opacity) ? opacity : 1, 0, 1) });
}

/** The background stays first: it cannot be deleted, and no layer moves below it. */
export function removeLayer(doc: LayerDocument, id: string): LayerDocument {
  const at = doc.layers.findIndex((l) => l.id === id);
  if (at <= 0) return doc;
  return { ...doc, layers: doc.layers.filter((l) => l.id !== id) };
}

/** Moves a layer one place up (+1, towards the top) or down (−1) the stack. */
export function restackLayer(doc: LayerDocument, id: string, step: 1 | -1): LayerDocument {
  const at = doc.layers.findIndex((l) => l.id === id);
  const to = at + step;
  if (at <= 0 || to <= 0 || to >= doc.layers.length) return doc;
  const layers = doc.layers.slice();
  [layers[at], layers[to]] = [layers[to], layers[at]];
  return { ...doc, layers };
}

export const layerName = (l: Layer, i: number) => l.name?.trim() || (l.background ? '背景' : `图层 ${i}`);
