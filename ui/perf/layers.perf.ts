// The layer editor on a document of 17 layers of 4000×3000, measured in Chromium against the real
// back end (run by hand, never by ./test): `npm run perf -- layers` with QV_TEST_HOST naming a
// built qv-test-host. Printed: the time from 图层编辑 to every layer drawn and the list filled,
// frame times while a layer is dragged, the save round trip (an arrow nudge to the stored record,
// and the save and load commands alone), and the page's heap.
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import type { LayerDocument } from '../src/layers/document';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { copyPictures, PICTURES } from '../e2e/pictures';
import { ms, stats } from './stats';

const WIDTH = 4000;
const HEIGHT = 3000;
const LAYERS = 17;

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it('measures the layer editor with 17 layers of 4000×3000', { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const [file] = copyPictures(join(host.dir, 'layers'), PICTURES.slice(0, 1));
  const [asset] = await invoke<Asset[]>(host, 'import_files', { sources: [file], projectId: null });

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  // Layers as a split delivers them: full-size transparent PNGs, each with a shaded shape and
  // some texture, the first opaque.
  const doc = await page.evaluate(
    ({ width, height, count }) => {
      const layers = [];
      for (let i = 0; i < count; i++) {
        const c = document.createElement('canvas');
        c.width = width;
        c.height = height;
        const ctx = c.getContext('2d')!;
        const g = ctx.createLinearGradient(0, 0, width, height);
        g.addColorStop(0, `hsl(${i * 21}, 70%, 45%)`);
        g.addColorStop(1, `hsl(${i * 21 + 90}, 70%, 65%)`);
        ctx.fillStyle = g;
        if (i === 0) ctx.fillRect(0, 0, width, height);
        else {
          ctx.beginPath();
          ctx.ellipse(300 + i * 200, 300 + i * 130, 500, 350, i / 3, 0, Math.PI * 2);
          ctx.fill();
        }
        for (let k = 0; k < 400; k++) {
          ctx.fillStyle = `rgba(${(k * 37) % 255}, ${(k * 91) % 255}, ${(k * 13) % 255}, 0.5)`;
          ctx.fillRect((k * 997 + i * 131) % width, (k * 607 + i * 71) % height, 40, 40);
        }
        layers.push({
          id: `l${i}`,
          name: i === 0 ? '背景' : `图层 ${i}`,
          background: i === 0,
          visible: true,
          x: 0,
          y: 0,
          width,
          height,
          opacity: 1,
          dataUrl: c.toDataURL('image/png'),
        });
      }
      return { schemaVersion: 1 as const, width, height, layers };
    },
    { width: WIDTH, height: HEIGHT, count: LAYERS },
  );
  const bytes = JSON.stringify({ document: doc }).length;
  let t = Date.now();
  await invoke(host, 'layer_workspace_save', { assetId: asset.id, workspace: { document: doc } });
  const saveCall = Date.now() - t;
  t = Date.now();
  await invoke(host, 'layer_workspace_load', { assetId: asset.id });
  const loadCall = Date.now() - t;

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 1024 / 1024;
  };
  await page.reload();
  await page.getByTestId('library-screen').waitFor();
  await page.locator(`[data-testid="asset-card"][data-asset-id="${asset.id}"]`).click();
  const heapBefore = await heap();

  // Open to interactive: every layer picture decoded on the stage and the list filled.
  await page.evaluate((count) => {
    const w = window as unknown as { __open: { start: number; at?: number } };
    w.__open = { start: performance.now() };
    const look = () => {
      const imgs = [...document.querySelectorAll<HTMLImageElement>('.layer-stage img')];
      const rows = document.querySelectorAll('[data-testid="layer-row"]').length;
      if (rows === count && imgs.length === count && imgs.every((i) => i.complete && i.naturalWidth > 0)) {
        w.__open.at = performance.now();
      } else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, LAYERS);
  await page.getByTestId('detail-panel').getByRole('button', { name: '图层编辑' }).click();
  await page.waitForFunction(() => (window as unknown as { __open: { at?: number } }).__open.at, null, {
    timeout: 600_000,
  });
  const opened = await page.evaluate(() => {
    const o = (window as unknown as { __open: { start: number; at: number } }).__open;
    return o.at - o.start;
  });
  const heapOpen = await heap();

  // Drag the top layer about while the page's frames are timed.
  const top = page.locator(`.layer-stage [data-layer-id="l${LAYERS - 1}"]`);
  const box = (await top.boundingBox())!;
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.click(from.x, from.y);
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
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 0; i < 120; i++) await page.mouse.move(from.x + (i % 40) * 3, from.y + (i % 30) * 2);
  await page.mouse.up();
  const gaps = await page.evaluate(() => {
    const w = window as unknown as { __gaps: number[]; __run: boolean };
    w.__run = false;
    return w.__gaps;
  });

  // An arrow nudge to the stored record: the 600 ms pause before saving, then the save itself.
  const stored = async () =>
    (await invoke<{ document: LayerDocument }>(host!, 'layer_workspace_load', { assetId: asset.id })).document.layers[
      LAYERS - 1
    ].x;
  const x0 = await stored();
  t = Date.now();
  await page.keyboard.press('Shift+ArrowRight');
  for (;;) {
    if ((await stored()) !== x0) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const nudgeSaved = Date.now() - t;
  const heapAfter = await heap();

  console.log(
    [
      `layer editor, ${LAYERS} layers of ${WIDTH}×${HEIGHT} (${(bytes / 1024 / 1024).toFixed(1)} MB of record)`,
      `open (图层编辑 → every layer drawn, list filled): ${ms(opened)}`,
      `frames while dragging the top layer: ${JSON.stringify(stats(gaps))}`,
      `save round trip: nudge → stored ${ms(nudgeSaved)} (600 ms of it the pause before saving); ` +
        `layer_workspace_save alone ${ms(saveCall)}, layer_workspace_load alone ${ms(loadCall)}`,
      `JS heap: ${heapBefore.toFixed(1)} MB before, ${heapOpen.toFixed(1)} MB open, ${heapAfter.toFixed(1)} MB after dragging and saving`,
    ].join('\n'),
  );
});
