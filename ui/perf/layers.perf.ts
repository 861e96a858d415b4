// The layer editor on a document of 17 layers of 4000×3000, measured in Chromium against the real
// back end (run by hand, never by ./test): `npm run perf -- layers` with QV_TEST_HOST naming a
// built qv-test-host. Printed: the time from 图层编辑 to every layer drawn and the list filled,
// frame times while a layer is dragged, the save round trip (an arrow nudge to the stored record,
// and the save and load commands alone), and the page's heap.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { copyPictures, PICTURES } from '../e2e/pictures';
import { ms, stats } from './stats';

const WIDTH = 4000;
const HEIGHT = 3000;
const LAYERS = 17;

/** Resident memory in MB of `root` and every process below it (the browser's are below this runner). */
function treeRss(root: number): number {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((l) => l.trim().split(/\s+/).map(Number));
  const below = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of rows) if (below.has(ppid) && !below.has(pid)) grew = below.add(pid).size > 0;
  }
  return rows.filter(([pid]) => below.has(pid)).reduce((sum, [, , rss]) => sum + rss, 0) / 1024;
}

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
  const browserBefore = treeRss(process.pid) - treeRss(host.process.pid!);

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
  const browserOpen = treeRss(process.pid) - treeRss(host.process.pid!);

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

  // An arrow nudge to the record saved, timed in the page: the pause before saving, then the save
  // call itself (the whole record, 17 pictures included, checked and written by the back end).
  await page.evaluate(() => {
    const w = window as unknown as { __saves: { start: number; end: number }[] };
    w.__saves = [];
    const real = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      if (!url.endsWith('/invoke/layer_workspace_save')) return real(input, init);
      const start = performance.now();
      const res = await real(input, init);
      await res.clone().arrayBuffer();
      w.__saves.push({ start, end: performance.now() });
      return res;
    };
  });
  const pressed = await page.evaluate(() => performance.now());
  await page.keyboard.press('Shift+ArrowRight');
  await page.waitForFunction(() => (window as unknown as { __saves: unknown[] }).__saves.length > 0, null, {
    timeout: 600_000,
  });
  const save = await page.evaluate(
    () => (window as unknown as { __saves: { start: number; end: number }[] }).__saves[0],
  );
  const heapAfter = await heap();
  const browserAfter = treeRss(process.pid) - treeRss(host.process.pid!);
  const hostRss = treeRss(host.process.pid!);

  console.log(
    [
      `layer editor, ${LAYERS} layers of ${WIDTH}×${HEIGHT} (${(bytes / 1024 / 1024).toFixed(1)} MB of record)`,
      `open (图层编辑 → every layer drawn, list filled): ${ms(opened)}`,
      `frames while dragging the top layer: ${JSON.stringify(stats(gaps))}`,
      `save round trip: nudge → saved ${ms(save.end - pressed)} (the save call ${ms(save.end - save.start)}, ` +
        `after the 600 ms pause); from the test runner: layer_workspace_save ${ms(saveCall)}, ` +
        `layer_workspace_load ${ms(loadCall)}`,
      `JS heap: ${heapBefore.toFixed(1)} MB before, ${heapOpen.toFixed(1)} MB open, ${heapAfter.toFixed(1)} MB after dragging and saving`,
      `browser processes (resident): ${browserBefore.toFixed(0)} MB before, ${browserOpen.toFixed(0)} MB open, ` +
        `${browserAfter.toFixed(0)} MB after; back end ${hostRss.toFixed(0)} MB`,
    ].join('\n'),
  );
});
