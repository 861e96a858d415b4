// A layer document of solid rectangles, drawn by the page's own canvas, for the layer page tests.
import type { Page } from 'playwright-core';
import type { LayerDocument } from '../src/layers/document';

/** A solid layer: [id, name, x, y, width, height, colour]; the one named "bg" is the background. */
export type SolidLayer = [string, string, number, number, number, number, string];

export function solidLayerDocument(
  page: Page,
  width: number,
  height: number,
  layers: SolidLayer[],
): Promise<LayerDocument> {
  return page.evaluate(
    ({ width, height, layers }) => {
      const png = (w: number, h: number, color: string) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const ctx = c.getContext('2d')!;
        ctx.fillStyle = color;
        ctx.fillRect(0, 0, w, h);
        return c.toDataURL('image/png');
      };
      return {
        schemaVersion: 1 as const,
        width,
        height,
        layers: layers.map(([id, name, x, y, w, h, color]) => ({
          id,
          name,
          background: id === 'bg',
          visible: true,
          x,
          y,
          width: w,
          height: h,
          opacity: 1,
          dataUrl: png(w, h, color),
        })),
      };
    },
    { width, height, layers },
  );
}
