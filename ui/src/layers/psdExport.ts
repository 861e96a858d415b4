// The layered Photoshop file of a layer document, written in the page: one PSD layer per layer
// (the first at the bottom) with its rendered pixels, and text layers that stay editable.
import { writePsdUint8Array, type Layer as PsdLayer, type Psd } from 'ag-psd';

import type { Layer, LayerDocument } from './document';

export const psdTooLargeText = '图层尺寸过大，无法安全导出 PSD，请缩小图层后重试';

const maxPsdPixels = 64_000_000;
const maxPsdLayerSide = 30_000;

/** RGBA pixels, row by row, as a canvas's ImageData holds them. */
export interface Pixels {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

/** Where a layer's pixel canvas lies: whole pixels around its box. */
export function layerCanvasBox(layer: Layer): {
  left: number;
  top: number;
  width: number;
  height: number;
} {
  const left = Math.floor(layer.x);
  const top = Math.floor(layer.y);
  return {
    left,
    top,
    width: Math.ceil(layer.x + layer.width) - left,
    height: Math.ceil(layer.y + layer.height) - top,
  };
}

/** The refusal of a document too large to write safely in the page, or null. */
export function psdSizeRefusal(doc: LayerDocument): string | null {
  let pixels = doc.width * doc.height;
  for (const layer of doc.layers) {
    if (layer.width > maxPsdLayerSide || layer.height > maxPsdLayerSide) return psdTooLargeText;
    pixels += Math.ceil(layer.width) * Math.ceil(layer.height);
  }
  return pixels > maxPsdPixels ? psdTooLargeText : null;
}

/** The distinct font families of the text layers, for `layer_export_font_names`. */
export function psdFontFamilies(doc: LayerDocument): string[] {
  return [...new Set(doc.layers.flatMap((l) => (l.text ? [l.text.fontFamily] : [])))];
}

/** The save dialog's default name: the asset's name made safe for a file name. */
export function exportFileName(assetName: string, extension: 'psd' | 'ai'): string {
  // eslint-disable-next-line no-control-regex
  let name = assetName.replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_').trim();
  name = name.replace(/[. ]+$/, '');
  if (name === '') name = '分层工程';
  return `${[...name].slice(0, 100).join('')}.${extension}`;
}

export const psdFileName = (assetName: string) => exportFileName(assetName, 'psd');

function rgb(color: string): { r: number; g: number; b: number } {
  return {
    r: parseInt(color.slice(1, 3), 16),
    g: parseInt(color.slice(3, 5), 16),
    b: parseInt(color.slice(5, 7), 16),
  };
}

function psdLayer(layer: Layer, pixels: Pixels, fontNames: Record<string, string>): PsdLayer {
  const box = layerCanvasBox(layer);
  if (pixels.width !== box.width || pixels.height !== box.height) {
    throw new Error(
      `layer ${layer.id}: pixels of ${pixels.width}x${pixels.height}, expected ${box.width}x${box.height}`,
    );
  }
  const out: PsdLayer = {
    name: layer.name ?? layer.id,
    left: box.left,
    top: box.top,
    right: box.left + box.width,
    bottom: box.top + box.height,
    hidden: !layer.visible,
    opacity: layer.opacity,
    blendMode: 'normal',
    // Passed as given: in the page an ImageData, which the thumbnail's canvas needs.
    imageData: pixels,
  };
  const text = layer.text;
  if (text) {
    out.text = {
      text: text.content.replace(/\n/g, '\r'),
      transform: [layer.width / text.boxWidth, 0, 0, layer.height / text.boxHeight, layer.x, layer.y],
      shapeType: 'box',
      boxBounds: [0, 0, text.boxWidth, text.boxHeight],
      antiAlias: 'smooth',
      style: {
        font: { name: fontNames[text.fontFamily] ?? text.fontFamily },
        fontSize: text.fontSize,
        fauxBold: text.bold,
        autoLeading: false,
        leading: text.fontSize * text.lineHeight,
        tracking: (text.letterSpacing / text.fontSize) * 1000,
        fillColor: rgb(text.color),
      },
      paragraphStyle: { justification: text.align },
    };
  }
  return out;
}

export interface PsdOptions {
  /** A thumbnail drawn from the composite; needs a canvas, so the page's export asks for it. */
  thumbnail?: boolean;
}

/**
 * The PSD bytes of `doc`: `composite` is the flattened picture, `layers[i]` the rendered canvas
 * of layer i (see layerCanvasBox), `fontNames` the PostScript names of the text layers' families.
 * Throws psdTooLargeText for a document psdSizeRefusal refuses.
 */
export function writeLayerPsd(
  doc: LayerDocument,
  composite: Pixels,
  layers: Pixels[],
  fontNames: Record<string, string>,
  options: PsdOptions = {},
): Uint8Array {
  const refusal = psdSizeRefusal(doc);
  if (refusal) throw new Error(refusal);
  const psd: Psd = {
    width: doc.width,
    height: doc.height,
    imageData: composite,
    children: doc.layers.map((layer, i) => psdLayer(layer, layers[i], fontNames)),
  };
  return writePsdUint8Array(psd, {
    generateThumbnail: options.thumbnail ?? false,
    invalidateTextLayers: false,
    psb: false,
    noBackground: true,
  });
}
