// Text layers: a layer shows an editable text instead of its picture, and can go back to the picture
// with the text kept aside for later.
import type { Layer, LayerDocument, LayerText } from './document';
import { updateLayer } from './edit';

/** What the editor offers when the system's font list cannot be read. */
export const fallbackFonts = ['Microsoft YaHei', 'SimSun', 'Arial'];
const preferred = ['Microsoft YaHei', '微软雅黑', 'Arial'];

const side = (v: number) => Math.min(6000, Math.max(1, Math.round(v)));

/** A new empty text for `layer`, in the first preferred font that is installed. */
export function newText(layer: Layer, fonts: string[]): LayerText {
  const fontFamily = preferred.find((f) => fonts.includes(f)) ?? fonts[0] ?? 'Arial';
  return {
    content: '',
    fontFamily,
    bold: false,
    align: 'left',
    color: '#222222',
    fontSize: Math.max(1, Math.min(72, Math.floor(layer.height / 1.2))),
    lineHeight: 1.2,
    letterSpacing: 0,
    boxWidth: side(layer.width),
    boxHeight: side(layer.height),
  };
}

/** The layer shows text: the text kept aside comes back, else a new one. Never the background. */
export function toText(doc: LayerDocument, id: string, fonts: string[]): LayerDocument {
  const layer = doc.layers.find((l) => l.id === id);
  if (!layer || layer.background || layer.text) return doc;
  return updateLayer(doc, id, { text: layer.textBackup ?? newText(layer, fonts), textBackup: null });
}

/** 恢复原图片层: the picture shows again and the text is kept aside. */
export function toPicture(doc: LayerDocument, id: string): LayerDocument {
  const layer = doc.layers.find((l) => l.id === id);
  if (!layer?.text) return doc;
  return updateLayer(doc, id, { text: null, textBackup: layer.text });
}

export function editText(doc: LayerDocument, id: string, patch: Partial<LayerText>): LayerDocument {
  const layer = doc.layers.find((l) => l.id === id);
  if (!layer?.text) return doc;
  return updateLayer(doc, id, { text: { ...layer.text, ...patch } });
}
