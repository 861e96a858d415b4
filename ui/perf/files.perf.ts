// 本机文件 on a folder of many pictures, measured in Chromium against the real back end (run by
// hand, never by ./test): `npm run perf -- files` with QV_TEST_HOST naming a built qv-test-host.
// QV_PERF_FILES pictures (10,000 unless said) are cut from a real wallpaper with ffmpeg into one
// folder; then the first tiles after opening it, the frame times while it scrolls, and how many
// previews were asked for during a fast scroll to the end are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const COUNT = Number(process.env.QV_PERF_FILES ?? 10_000);
const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it(`measures 本机文件 on ${COUNT} pictures`, { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const dir = join(host.dir, 'pictures');
  mkdirSync(dir);
  execFileSync('ffmpeg', [
    ...['-loglevel', 'error', '-loop', '1', '-i', WALLPAPER],
    ...['-vf', "crop=480:360:x='mod(n*37,iw-480)':y='mod(n*53,ih-360)',scale=320:240"],
    ...['-frames:v', String(COUNT), '-q:v', '5', join(dir, 'p%05d.jpg')],
  ]);
  await invoke(host, 'file_workspace_place', { path: dir, added: true });

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1280, height: 800 });
  let previews = 0;
  await page.route('**/invoke/external_files_preview', async (route) => {
    previews++;
    await route.continue();
  });

  // 1. First tiles: from the click on the folder to the first tile drawn and to every tile in
  // view showing its preview.
  await page.getByTestId('tab-files').click();
  await page.evaluate(() => {
    const w = window as unknown as { __t: { start: number; tiles?: number; pictures?: number } };
    w.__t = { start: 0 };
    const check = () => {
      const tiles = [...document.querySelectorAll<HTMLElement>('[data-testid="file-tile"]')];
      if (tiles.length && w.__t.tiles === undefined) w.__t.tiles = performance.now();
      const grid = document.querySelector('[data-testid="file-grid"]');
      const bottom = grid?.getBoundingClientRect().bottom ?? innerHeight;
      const inView = tiles.filter((t) => t.getBoundingClientRect().bottom <= bottom);
      if (inView.length && inView.every((t) => t.querySelector('img')?.complete)) {
        w.__t.pictures = performance.now();
        return;
      }
      requestAnimationFrame(check);
    };
    w.__t.start = performance.now();
    requestAnimationFrame(check);
  });
  await page.getByTestId('files-places').getByRole('button', { name: 'pictures', exact: true }).click();
  await page.waitForFunction(() => (window as unknown as { __t: { pictures?: number } }).__t.pictures, null, {
    timeout: 600_000,
  });
  const first = await page.evaluate(
    () => (window as unknown as { __t: { start: number; tiles: number; pictures: number } }).__t,
  );
  expect(await page.getByTestId('files-path').innerText()).toBe(dir);
  const previewsAtStart = previews;

  // 2. Scrolling as the page sees its frames: a steady 40 px a frame, then a fling of 400 px a
  // frame to the end; previews asked for during the fling are counted.
  const scroll = (step: number, count: number) =>
    page.evaluate(
      ([step, count]) =>
        new Promise<number[]>((resolve) => {
          const grid = document.querySelector<HTMLElement>('[data-testid="file-grid"]')!;
          const gaps: number[] = [];
          let last = 0;
          let n = 0;
          const frame = (t: number) => {
            if (last) gaps.push(t - last);
            last = t;
            grid.scrollTop += step;
            const end = grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1;
            if (++n < count && !(step > 100 && end)) requestAnimationFrame(frame);
            else resolve(gaps);
          };
          requestAnimationFrame(frame);
        }),
      [step, count],
    );
  const steady = await scroll(40, 600);
  const beforeFling = previews;
  const fling = await scroll(400, 100_000);
  const flingPreviews = previews - beforeFling;
  // Let the tiles at the end settle.
  await page.waitForTimeout(3000);

  const tilesToEnd = COUNT;
  console.log(
    [
      `本机文件, ${COUNT} pictures in one folder`,
      `first tile drawn: ${ms(first.tiles - first.start)}; every tile in view with its preview: ${ms(first.pictures - first.start)} (${previewsAtStart} previews asked)`,
      `steady scroll frames: ${JSON.stringify(stats(steady))}`,
      `fast scroll to the end frames: ${JSON.stringify(stats(fling))}`,
      `previews asked during the fast scroll past ${tilesToEnd} tiles: ${flingPreviews}`,
    ].join('\n'),
  );
});
