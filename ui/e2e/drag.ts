// Drags with the page's own drag events, carrying the data the dragged element puts in.
import type { Locator, Page } from 'playwright-core';

export async function dragOnto(page: Page, from: Locator, to: Locator, offset = { x: 0, y: 0 }): Promise<void> {
  const box = (await to.boundingBox())!;
  const dt = await page.evaluateHandle(() => new DataTransfer());
  await from.dispatchEvent('dragstart', { dataTransfer: dt });
  const at = { clientX: box.x + box.width / 2 + offset.x, clientY: box.y + box.height / 2 + offset.y };
  await to.dispatchEvent('dragover', { dataTransfer: dt, ...at });
  await to.dispatchEvent('drop', { dataTransfer: dt, ...at });
}
