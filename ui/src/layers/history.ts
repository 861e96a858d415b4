// Undo and redo of the layer editor, and the form the undo list takes in the stored workspace:
// pictures shared with the current document are named by layer, the others stored once each.
import type { Layer, LayerDocument } from './document';

export const HISTORY_LIMIT = 30;

export interface History {
  undo: LayerDocument[];
  redo: LayerDocument[];
}

export const emptyHistory: History = { undo: [], redo: [] };

/** The history after an edit that replaced `before`: a new edit forgets what could be redone. */
export function pushEdit(h: History, before: LayerDocument): History {
  return { undo: [...h.undo, before].slice(-HISTORY_LIMIT), redo: [] };
}

export function undo(h: History, current: LayerDocument): { history: History; doc: LayerDocument } | null {
  const doc = h.undo[h.undo.length - 1];
  if (!doc) return null;
  return { history: { undo: h.undo.slice(0, -1), redo: [...h.redo, current] }, doc };
}

export function redo(h: History, current: LayerDocument): { history: History; doc: LayerDocument } | null {
  const doc = h.redo[h.redo.length - 1];
  if (!doc) return null;
  return { history: { undo: [...h.undo, current].slice(-HISTORY_LIMIT), redo: h.redo.slice(0, -1) }, doc };
}

type StoredLayer = Omit<Layer, 'dataUrl'> & { image: number };
export interface StoredDocument extends Omit<LayerDocument, 'layers'> {
  layers: StoredLayer[];
}
export interface StoredHistory {
  images: string[];
  documents: StoredDocument[];
}

/** The `history` member written on every save: the last documents of the undo list. */
export function storeHistory(documents: LayerDocument[], current: LayerDocument | null): StoredHistory {
  const own = new Map<string, number>();
  current?.layers.forEach((l, i) => {
    if (l.dataUrl !== undefined && !own.has(l.dataUrl)) own.set(l.dataUrl, i);
  });
  const images: string[] = [];
  const indexOf = new Map<string, number>();
  const stored = documents.slice(-HISTORY_LIMIT).map((doc) => ({
    ...doc,
    layers: doc.layers.map(({ dataUrl, ...rest }) => {
      const url = dataUrl ?? '';
      const mine = own.get(url);
      if (mine !== undefined) return { ...rest, image: -(mine + 1) };
      let at = indexOf.get(url);
      if (at === undefined) {
        at = images.length;
        images.push(url);
        indexOf.set(url, at);
      }
      return { ...rest, image: at };
    }),
  }));
  return { images, documents: stored };
}

/** The undo list of a loaded workspace; a history that names no picture it can find is dropped whole. */
export function loadHistory(stored: unknown, current: LayerDocument | null): LayerDocument[] {
  if (!stored || typeof stored !== 'object') return [];
  const { images, documents } = stored as Partial<StoredHistory>;
  if (!Array.isArray(images) || !Array.isArray(documents)) return [];
  const out: LayerDocument[] = [];
  for (const doc of documents) {
    const layers: Layer[] = [];
    for (const { image, ...rest } of doc.layers) {
      const url = image >= 0 ? images[image] : current?.layers[-image - 1]?.dataUrl;
      if (url === undefined) return [];
      layers.push({ ...rest, dataUrl: url });
    }
    out.push({ ...doc, layers });
  }
  return out.slice(-HISTORY_LIMIT);
}
