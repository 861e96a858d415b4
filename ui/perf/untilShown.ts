// The time from an action in the page to an element being drawn, shared by the perf runs.
import type { Page } from 'playwright-core';

/** Milliseconds from running `act` in the page to `selector` being drawn. */
export async function untilShown(page: Page, selector: string, act: () => Promise<void>): Promise<number> {
  await page.evaluate((sel) => {
    const w = window as unknown as { __shown: { start: number; at?: number } };
    w.__shown = { start: performance.now() };
    const look = () => {
      if (document.querySelector(sel)) w.__shown.at = performance.now();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, selector);
  await act();
  await page.waitForFunction(() => (window as unknown as { __shown: { at?: number } }).__shown.at, null, {
    timeout: 600_000,
  });
  return page.evaluate(() => {
    const s = (window as unknown as { __shown: { start: number; at: number } }).__shown;
    return s.at - s.start;
  });
}
