// How often the docked source view is told to move while the page around it animates (run by
// hand, never by ./test): `npm run perf -- sourceBrowser` with QV_TEST_HOST naming a built
// qv-test-host. A side bar that slides for 2 s shoves the panel; printed: the frames drawn, the
// distinct panel rectangles seen, the resize_source_browser calls sent during the slide and in
// the 2 s after it, and the calls over 2 s of a still page.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, it } from 'vitest';
import { closeApp, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';

let host: Host | undefined;
let app: Browser | undefined;
const site = createServer((_req, res) => res.end('<title>site</title>'));

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  site.close();
});

it('counts the view resizes during a 2 s side-bar slide', { timeout: 600_000 }, async () => {
  await new Promise<void>((r) => site.listen(0, '127.0.0.1', () => r()));
  const url = `http://127.0.0.1:${(site.address() as AddressInfo).port}/`;
  host = await startHost();
  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  let resizes = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke/resize_source_browser')) resizes++;
  });
  await page.getByTestId('source-toggle').click();
  await page.getByTestId('source-address').fill(url);
  await page.getByTestId('source-address').press('Enter');
  await page.getByTestId('source-reload').and(page.locator(':enabled')).waitFor();
  const idle = () => page.waitForTimeout(2000);

  await idle();
  resizes = 0;
  await idle();
  const still = resizes;

  // The side bar: the panel widens by 300 px over 2 s, as a sliding drawer would push it.
  resizes = 0;
  const seen = await page.evaluate(async () => {
    const panel = document.querySelector<HTMLElement>('[data-testid="source-browser"]')!;
    const view = document.querySelector<HTMLElement>('[data-testid="source-view"]')!;
    const rects = new Set<string>();
    let frames = 0;
    const start = performance.now();
    panel.style.transition = 'width 2s linear';
    panel.style.width = '760px';
    await new Promise<void>((done) => {
      const step = () => {
        frames++;
        const r = view.getBoundingClientRect();
        rects.add([r.left, r.top, r.width, r.height].map(Math.round).join(','));
        if (performance.now() - start < 2000) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    return { frames, rects: rects.size };
  });
  const during = resizes;
  resizes = 0;
  await idle();
  const after = resizes;
  console.log(
    `source view over a 2 s slide: ${seen.frames} frames, ${seen.rects} distinct rectangles, ` +
      `${during} resize calls during, ${after} in the 2 s after; ${still} over 2 s of a still page`,
  );
});
