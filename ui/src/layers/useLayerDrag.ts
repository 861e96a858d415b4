// The layer editor's stage: the document scaled to fit its box, and the drags that move or resize
// a layer. A drag moves the layer's element and its frame on screen only, so that no other layer
// is drawn again; the document changes (one undo step) when the pointer lets go.
import { useEffect, useRef, useState, type MouseEvent, type PointerEvent } from 'react';
import type { Layer, LayerDocument } from './document';
import { moveLayer, resizeLayer } from './edit';
import { toText } from './text';
import type { LayerRecord } from './useLayerDocument';

interface Drag {
  id: string;
  mode: 'move' | 'resize';
  from: LayerDocument;
  start: { x: number; y: number };
  layer: Layer;
  /** Where the pointer has taken the document; stored only when the pointer lets go. */
  doc: LayerDocument;
}

export function useLayerDrag(
  record: Pick<LayerRecord, 'loaded' | 'apply' | 'replace'>,
  doc: LayerDocument | null,
  fonts: string[],
  setSelected: (id: string | null) => void,
) {
  const { loaded, apply, replace } = record;
  const drag = useRef<Drag | null>(null);
  const stageBox = useRef<HTMLDivElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState({ width: 800, height: 600 });
  useEffect(() => {
    const el = stageBox.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setRoom({ width: el.clientWidth - 32, height: el.clientHeight - 32 }));
    ro.observe(el);
    return () => ro.disconnect();
  }, [loaded]);
  const scale = doc ? Math.min(1, room.width / doc.width, room.height / doc.height) : 1;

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
    replace(d.doc, d.from);
  };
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

  return { stageBox, stage, scale, startDrag, moveDrag, stopDrag, endDrag, onStageDown, onStageDoubleClick };
}
