// The 分类 panel during a long run, measured in Chromium against the real back end (run by hand,
// never by ./test): `npm run perf -- classification` with QV_TEST_HOST naming a built
// qv-test-host. A library of QV_PERF_ASSETS pictures (1,000 unless said) and QV_PERF_LABELS labels
// (200) is classified through the hosted judge of the fake cloud, which answers at once; the
// frame times while the panel follows the run, the label polls and how often the label list was
// redrawn are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { signIn, startFakeCloud, type FakeCloud } from '../e2e/fakeCloud';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const ASSETS = Number(process.env.QV_PERF_ASSETS ?? 1_000);
const LABELS = Number(process.env.QV_PERF_LABELS ?? 200);
const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

let cloud: FakeCloud | undefined;
let host: Host | undefined;
let app: Browser | undefined;
afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  cloud?.stop();
});

it(`measures the panel during a ${ASSETS}-picture run over ${LABELS} labels`, { timeout: 3_600_000 }, async () => {
  cloud = await startFakeCloud();
  host = await startHost(cloud.hostEnv, cloud.hostArgs);
  await signIn(host, cloud);
  const dir = join(host.dir, 'in');
  mkdirSync(dir);
  execFileSync('ffmpeg', [
    ...['-loglevel', 'error', '-loop', '1', '-i', WALLPAPER],
    ...['-vf', "crop=480:360:x='mod(n*37,iw-480)':y='mod(n*53,ih-360)',scale=160:120"],
    ...['-frames:v', String(ASSETS), '-q:v', '6', join(dir, 'p%05d.jpg')],
  ]);
  const sources = Array.from({ length: ASSETS }, (_, i) => join(dir, `p${String(i + 1).padStart(5, '0')}.jpg`));
  for (let i = 0; i < sources.length; i += 200) {
    await invoke(host, 'import_files', { sources: sources.slice(i, i + 200), projectId: null });
  }
  const have = await invoke<unknown[]>(host, 'local_classification_labels');
  for (let i = have.length; i < LABELS; i++) {
    await invoke(host, 'local_classification_save_label', {
      id: null,
      name: `标签${String(i).padStart(3, '0')}`,
      description: `第 ${i} 类图片`,
      enabled: true,
    });
  }
  await cloud.judge('');

  app = await openApp(host);
  const { page } = app;
  let labelPolls = 0;
  let statusPolls = 0;
  await page.route('**/invoke/local_classification_labels', async (r) => {
    labelPolls++;
    await r.continue();
  });
  await page.route('**/invoke/local_classification_status', async (r) => {
    statusPolls++;
    await r.continue();
  });
  await page.getByTestId('tab-classification').click();
  await page.getByTestId('cls-status').waitFor();
  await page.getByTestId('cls-cloud').locator('input').click();
  await expect
    .poll(async () => (await invoke<Record<string, unknown>>(host!, 'get_settings')).qiv_image_classification_enabled)
    .toBe(true);
  expect(await page.getByTestId('label').count()).toBeGreaterThanOrEqual(LABELS);

  labelPolls = 0;
  statusPolls = 0;
  const t0 = performance.now();
  // Frames and label-list redraws from the start to the end of the run.
  const watching = page.evaluate(
    () =>
      new Promise<{ gaps: number[]; redraws: number; long: number[] }>((resolve) => {
        const gaps: number[] = [];
        let redraws = 0;
        // Work of the page's own thread that held a frame back (50 ms or more).
        const long: number[] = [];
        const po = new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
        po.observe({ type: 'longtask' });
        const list = document.querySelector('[data-testid="labels"]')!;
        const mo = new MutationObserver(() => redraws++);
        mo.observe(list, { subtree: true, childList: true, characterData: true });
        let last = 0;
        let started = false;
        const frame = (t: number) => {
          if (last) gaps.push(t - last);
          last = t;
          const phase = document.querySelector('[data-testid="cls-phase"]')?.getAttribute('data-phase');
          if (phase === 'classifying') started = true;
          if (started && (phase === 'complete' || phase === 'error' || phase === 'stopped')) {
            mo.disconnect();
            po.disconnect();
            resolve({ gaps, redraws, long });
          } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
  await page.getByTestId('cls-start').click();
  const { gaps, redraws, long } = await watching;
  const seconds = (performance.now() - t0) / 1000;
  const counts = await page.getByTestId('cls-counts').innerText();

  console.log(
    [
      `分类 panel, library run of ${ASSETS} pictures over ${LABELS} labels, hosted judge answering at once`,
      `run: ${seconds.toFixed(1)} s; ${counts}`,
      `frames: ${JSON.stringify(stats(gaps))} (${ms(stats(gaps).p95)} p95)`,
      `long tasks of the page: ${long.length}, ${ms(long.reduce((a, b) => a + b, 0))} in all, longest ${ms(Math.max(0, ...long))}`,
      `label polls: ${labelPolls} (${(labelPolls / seconds).toFixed(2)}/s); label list redraws: ${redraws}`,
      `status polls: ${statusPolls} (${(statusPolls / seconds).toFixed(2)}/s)`,
    ].join('\n'),
  );
});
