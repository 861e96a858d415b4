// The part of the canvas a person sees, read from the page, in canvas units.
import type { Page } from 'playwright-core';

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Pan and zoom as the surface draws them. */
export async function shownViewport(page: Page): Promise<{ x: number; y: number; zoom: number }> {
  const t = await page.locator('.react-flow__viewport').evaluate((v) => (v as HTMLElement).style.transform);
  const m = /translate\(([-\d.e]+)px, ([-\d.e]+)px\) scale\(([-\d.e]+)\)/.exec(t);
  if (!m) throw new Error(`unexpected viewport transform ${t}`);
  return { x: Number(m[1]), y: Number(m[2]), zoom: Number(m[3]) };
}

/** The rectangle of the canvas inside the surface, between the side panels. */
export async function shownRect(page: Page): Promise<Box> {
  const pane = (await page.locator('.react-flow__pane').boundingBox())!;
  const v = await shownViewport(page);
  return { x: -v.x / v.zoom, y: -v.y / v.zoom, width: pane.width / v.zoom, height: pane.height / v.zoom };
}

export const inside = (outer: Box, r: Box) =>
  r.x >= outer.x - 0.5 &&
  r.y >= outer.y - 0.5 &&
  r.x + r.width <= outer.x + outer.width + 0.5 &&
  r.y + r.height <= outer.y + outer.height + 0.5;

export const overlap = (a: Box, b: Box) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** The surface's cards (canvas and workflow cards, groups) that the element `css` lies over. */
export async function cardsUnder(page: Page, css: string): Promise<string[]> {
  return page.locator(css).evaluate((over) => {
    const o = over.getBoundingClientRect();
    return Array.from(document.querySelectorAll('.react-flow__node'))
      .filter((n) => {
        const r = n.getBoundingClientRect();
        return o.left < r.right && r.left < o.right && o.top < r.bottom && r.top < o.bottom;
      })
      .map((n) => n.getAttribute('data-id') ?? '?');
  });
}
