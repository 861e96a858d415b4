// The canvas at the sizes a long project reaches, in Chromium against the real back end (run by
// hand, never by ./test): `npm run perf` with QV_TEST_HOST naming a built qv-test-host. Prints the
// figures of a 2,000-card and a 20,000-card canvas, and of zooming a 500- and a 2,000-card canvas
// with the wheel.
import { afterAll, it } from 'vitest';
import { describeFigures, describeWheelZoom, measureCanvas, measureWheelZoom, seedCanvas } from '../e2e/bigCanvas';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

// A reload reopens what the tab had open; each measurement starts from the library.
async function reloadToLibrary(page: Browser['page']) {
  await page.evaluate(() => {
    sessionStorage.removeItem('quorvelle.openScreen');
    sessionStorage.removeItem('quorvelle.openProject');
  });
  await page.reload();
  await page.getByTestId('library-screen').waitFor();
}

async function open() {
  host ??= await startHost();
  app ??= await openApp(host);
  return { host, app };
}

it('measures large canvases', { timeout: 3_600_000 }, async () => {
  const { host, app } = await open();
  const sizes = (process.env.QV_PERF_CANVAS_SIZES ?? '2000,20000').split(',').map(Number);
  for (const cards of sizes) {
    const name = `画布 ${cards}`;
    const projectId = await seedCanvas(host, name, cards);
    const t0 = performance.now();
    await invoke(host, 'project_canvas_get', { projectId });
    console.log(`${cards} cards: the snapshot alone takes ${(performance.now() - t0).toFixed(0)} ms over HTTP`);
    await reloadToLibrary(app.page);
    console.log(describeFigures(await measureCanvas(app.page, name, cards)));
  }
});

it('measures zooming with the wheel', { timeout: 3_600_000 }, async () => {
  const { host, app } = await open();
  const sizes = (process.env.QV_PERF_ZOOM_SIZES ?? '500,2000').split(',').map(Number);
  for (const cards of sizes) {
    const name = `缩放 ${cards}`;
    await seedCanvas(host, name, cards);
    // Several sweeps, each on a freshly opened page: one sweep on a busy machine says little.
    for (let run = 0; run < Number(process.env.QV_PERF_ZOOM_RUNS ?? 1); run++) {
      await reloadToLibrary(app.page);
      console.log(describeWheelZoom(await measureWheelZoom(app.page, name, cards)));
    }
  }
});
