// The card carried under the pointer when a picture is dragged out of 素材发现, drawn in Chromium
// by the script the back end injects into that web view: its grip badge is drawn (no font needs
// a hand symbol) and its caption stays inside the card, in both themes.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { shoot, useSession } from './harness';

const SCRIPT = join(__dirname, '../../src/browsing/source_browser/drag_visual.js');
const PICTURE =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#4a7"/></svg>',
  );

const session = useSession();

/** A plain page holding the drag card, picked at (300, 300) and given its label preview. */
async function dragCard(theme: 'light' | 'dark'): Promise<Page> {
  const page = await session.app.context.newPage();
  await page.setViewportSize({ width: 800, height: 600 });
  await page.setContent(`<!doctype html><html data-theme="${theme}"><body></body></html>`);
  await page.addScriptTag({ path: SCRIPT });
  await page.evaluate((src) => {
    const v = (
      window as unknown as { createQuorvelleDragVisual: (p?: Element) => Record<string, (...a: unknown[]) => void> }
    ).createQuorvelleDragVisual();
    v.pick({ id: 'd1', imageUrl: src }, 300, 300, null);
    v.update({ id: 'd1', labels: [{ key: 'a', name: '风景', probability: 0.82 }] });
  }, PICTURE);
  return page;
}

describe('the drag card of 素材发现', () => {
  it('draws its grip as a picture and keeps its caption inside the card', async () => {
    for (const theme of ['light', 'dark'] as const) {
      const page = await dragCard(theme);
      const parts = await page.evaluate(() => {
        const root = document.querySelector('[data-explorer-drag-visual]')!.shadowRoot!;
        const box = (sel: string) => root.querySelector(sel)!.getBoundingClientRect();
        const grip = root.querySelector('.grip')!;
        const caption = root.querySelector<HTMLElement>('.caption')!;
        // Measured unturned, so that the boxes compare side by side.
        root.querySelector<HTMLElement>('.card')!.style.transform = 'none';
        const card = box('.card');
        const text = box('.caption');
        return {
          gripText: grip.textContent,
          gripDrawn: (grip.querySelector('svg')?.getBoundingClientRect().width ?? 0) > 6,
          caption: caption.textContent,
          captionInside: text.left >= card.left && text.right <= card.right && text.bottom <= card.bottom,
          captionOverflows: caption.scrollWidth > caption.clientWidth || caption.scrollHeight > caption.clientHeight,
        };
      });
      expect({ theme, ...parts }).toEqual({
        theme,
        gripText: '',
        gripDrawn: true,
        caption: 'Qiv 候选概率 · ≥30% 入选',
        captionInside: true,
        captionOverflows: false,
      });
      await page.evaluate(() => {
        const root = document.querySelector('[data-explorer-drag-visual]')!.shadowRoot!;
        root.querySelector<HTMLElement>('.card')!.style.transform = '';
      });
      await shoot(page, `drag-card-${theme}`);
      await page.close();
    }
  });
});
