// The annotation editor on a 6000×4000 JPEG, measured in Chromium against the real back end (run
// by hand, never by ./test): `npm run perf -- annotate` with QV_TEST_HOST naming a built
// qv-test-host. Printed: the time from 标注 to the picture drawn, frame times while a mark is
// dragged over 200 others, the time to export and keep the result, and the page's heap.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it('measures the annotation editor on a 6000×4000 JPEG', { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const file = join(host.dir, 'big.jpg');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', WALLPAPER, '-vf', 'scale=6000:4000', '-q:v', '3', file]);
  const [asset] = await invoke<Asset[]>(host, 'import_files', { sources: [file], projectId: null });

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 1024 / 1024;
  };
  await page.locator(`[data-testid="asset-card"][data-name="${asset.name}"]`).click();
  const heapBefore = await heap();

  const t0 = Date.now();
  await page.getByTestId('detail-annotate').click();
  await page.getByTestId('annotate-canvas').waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const opened = Date.now() - t0;
  const heapOpen = await heap();

  // 200 rectangles over the picture.
  const box = (await page.getByTestId('annotate-canvas').boundingBox())!;
  for (let i = 0; i < 200; i++) {
    const x = box.x + 10 + ((i * 37) % Math.max(1, box.width - 60));
    const y = box.y + 10 + ((i * 53) % Math.max(1, box.height - 60));
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 30, y + 20);
    await page.mouse.up();
  }
  // Drag the last one about while the page's frames are timed.
  await page.getByRole('toolbar').getByRole('button', { name: '选择', exact: true }).click();
  const last = {
    x: box.x + 10 + ((199 * 37) % (box.width - 60)) + 15,
    y: box.y + 10 + ((199 * 53) % (box.height - 60)),
  };
  await page.evaluate(() => {
    const w = window as unknown as { __gaps: number[]; __run: boolean };
    w.__gaps = [];
    w.__run = true;
    let prev = 0;
    const frame = (t: number) => {
      if (prev) w.__gaps.push(t - prev);
      prev = t;
      if (w.__run) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  await page.mouse.move(last.x, last.y);
  await page.mouse.down();
  for (let i = 0; i < 120; i++) await page.mouse.move(last.x + (i % 40) * 3, last.y + (i % 30) * 2);
  await page.mouse.up();
  const gaps = await page.evaluate(() => {
    const w = window as unknown as { __gaps: number[]; __run: boolean };
    w.__run = false;
    return w.__gaps;
  });

  const t1 = Date.now();
  await page.keyboard.press('Control+s');
  await page.getByTestId('annotate').waitFor({ state: 'detached', timeout: 600_000 });
  const kept = Date.now() - t1;
  const heapAfter = await heap();
  console.log(
    [
      'annotation editor, 6000×4000 JPEG',
      `open (标注 → picture drawn): ${ms(opened)}`,
      `frames while dragging a mark over 200 others: ${JSON.stringify(stats(gaps))}`,
      `export and keep (Ctrl+S → saved): ${ms(kept)}`,
      `JS heap: ${heapBefore.toFixed(1)} MB before, ${heapOpen.toFixed(1)} MB open, ${heapAfter.toFixed(1)} MB after keeping`,
    ].join('\n'),
  );
});
