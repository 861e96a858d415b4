// Drawing a layer document on canvases: the flattened picture, each layer's own pixel canvas
// for the PSD, and text layers drawn the same way everywhere.
import type { Layer, LayerDocument, LayerText } from './document';
import { layerCanvasBox, type Pixels } from './psdExport';
import { textImageSize } from './textJob';

const images = new Map<string, Promise<HTMLImageElement>>();

export function loadImage(src: string): Promise<HTMLImageElement> {
  let p = images.get(src);
  if (!p) {
    p = new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('图层图片无法读取'));
      img.src = src;
    });
    images.set(src, p);
    // Keep the cache to the pictures of a few documents.
    if (images.size > 200) images.delete(images.keys().next().value as string);
  }
  return p;
}

function canvas(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  const ctx = c.getContext('2d');
  if (!ctx) throw new Error('画布不可用');
  return [c, ctx];
}

/** Lines of the text, wrapped by character where they would pass the box. */
function wrapLines(ctx: CanvasRenderingContext2D, text: LayerText): string[] {
  const out: string[] = [];
  for (const line of text.content.split('\n')) {
    let cur = '';
    for (const ch of line) {
      if (cur !== '' && ctx.measureText(cur + ch).width > text.boxWidth) {
        out.push(cur);
        cur = ch;
      } else cur += ch;
    }
    out.push(cur);
  }
  return out;
}

/** The text drawn on a canvas of its box; the caller stretches it over the layer. */
export function renderText(text: LayerText): HTMLCanvasElement {
  const [c, ctx] = canvas(Math.max(1, Math.round(text.boxWidth)), Math.max(1, Math.round(text.boxHeight)));
  ctx.font = `${text.bold ? 700 : 400} ${text.fontSize}px "${text.fontFamily.replace(/"/g, '')}", sans-serif`;
  ctx.letterSpacing = `${text.letterSpacing}px`;
  ctx.fillStyle = text.color;
  ctx.textBaseline = 'top';
  ctx.textAlign = text.align;
  const x = text.align === 'left' ? 0 : text.align === 'center' ? text.boxWidth / 2 : text.boxWidth;
  wrapLines(ctx, text).forEach((line, i) => ctx.fillText(line, x, i * text.fontSize * text.lineHeight));
  return c;
}

const textUrls = new WeakMap<LayerText, string>();

/** The rendered text as a picture address for the stage; an unchanged text is drawn once. */
export function textDataUrl(text: LayerText): string {
  let url = textUrls.get(text);
  if (url === undefined) {
    url = renderText(text).toDataURL();
    textUrls.set(text, url);
  }
  return url;
}

async function source(layer: Layer): Promise<CanvasImageSource | null> {
  if (layer.text) return renderText(layer.text);
  return layer.dataUrl ? loadImage(layer.dataUrl) : null;
}

/** The flattened picture: the visible layers in order, each with its opacity, stretched to its box. */
export async function flatten(doc: LayerDocument): Promise<HTMLCanvasElement> {
  const [c, ctx] = canvas(doc.width, doc.height);
  const sources = await Promise.all(doc.layers.map((l) => (l.visible ? source(l) : Promise.resolve(null))));
  doc.layers.forEach((l, i) => {
    const s = sources[i];
    if (!s) return;
    ctx.globalAlpha = l.opacity;
    ctx.drawImage(s, l.x, l.y, l.width, l.height);
  });
  return c;
}

const pixelsOf = (c: HTMLCanvasElement): Pixels => c.getContext('2d')!.getImageData(0, 0, c.width, c.height);

/** Each layer's pixel canvas (see layerCanvasBox), hidden layers included, and the composite. */
export async function psdPixels(doc: LayerDocument): Promise<{ composite: Pixels; layers: Pixels[] }> {
  const layers: Pixels[] = [];
  for (const l of doc.layers) {
    const box = layerCanvasBox(l);
    const [c, ctx] = canvas(box.width, box.height);
    const s = await source(l);
    if (s) ctx.drawImage(s, l.x - box.left, l.y - box.top, l.width, l.height);
    layers.push(pixelsOf(c));
  }
  return { composite: pixelsOf(await flatten(doc)), layers };
}

/** Standard base64 of bytes, in pieces so a large file does not overflow the argument list. */
export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** The layer as the text recognition reads it: over opaque grey, at most 1,600 px long, JPEG 0.9. */
export async function recognitionJpeg(layer: Layer): Promise<string> {
  const size = textImageSize(layer.width, layer.height);
  const [c, ctx] = canvas(size.width, size.height);
  ctx.fillStyle = '#888888';
  ctx.fillRect(0, 0, size.width, size.height);
  const s = await source(layer);
  if (s) ctx.drawImage(s, 0, 0, size.width, size.height);
  return c.toDataURL('image/jpeg', 0.9);
}
