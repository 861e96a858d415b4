// What a user waits for in a large library, measured in Chromium against the real back end (run
// by hand, never by ./test): `npm run perf` with QV_TEST_HOST naming a built qv-test-host.
// QV_PERF_ASSETS pictures (10,000 unless said) are cut from a real wallpaper at run time with
// ffmpeg and imported; then the first grid paint after a reload, the frame times while the grid
// scrolls, and the time from an arrow key to the moved focus being drawn are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const COUNT = Number(process.env.QV_PERF_ASSETS ?? 10_000);
const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it(`measures the grid with ${COUNT} assets`, { timeout: 3_600_000 }, async () => {
  host = await startHost();
  // Distinct pictures (the library keeps one asset per content): a window moving over a real
  // wallpaper, each frame numbered.
  const dir = join(host.dir, 'pictures');
  mkdirSync(dir);
  execFileSync('ffmpeg', [
    ...['-loglevel', 'error', '-loop', '1', '-i', WALLPAPER],
    ...[
      '-vf',
      "crop=480:360:x='mod(n*37,iw-480)':y='mod(n*53,ih-360)',scale=320:240,drawtext=text='%{n}':x=10:y=10:fontsize=28:fontcolor=white",
    ],
    ...['-frames:v', String(COUNT), '-q:v', '5', join(dir, 'p%05d.jpg')],
  ]);
  const files = readdirSync(dir).map((f) => join(dir, f));
  const importStart = performance.now();
  for (let i = 0; i < files.length; i += 500)
    await invoke(host, 'import_files', { sources: files.slice(i, i + 500), projectId: null });
  const importSeconds = (performance.now() - importStart) / 1000;
  expect(await invoke<number>(host, 'count_assets', { projectId: null })).toBe(COUNT);

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1280, height: 800 });

  // 1. First grid paint after a reload: the first card in the page, and every thumbnail in view
  // decoded, counted from the start of the navigation.
  await page.addInitScript(() => {
    const w = window as unknown as { __paint: { cards?: number; pictures?: number } };
    w.__paint = {};
    const check = () => {
      const imgs = [...document.querySelectorAll<HTMLImageElement>('[data-testid="asset-card"] img')];
      if (imgs.length && w.__paint.cards === undefined) w.__paint.cards = performance.now();
      const inView = imgs.filter((i) => i.getBoundingClientRect().top < innerHeight);
      if (inView.length && inView.every((i) => i.complete && i.naturalWidth > 0)) {
        w.__paint.pictures ??= performance.now();
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  const firstCards: number[] = [];
  const firstPictures: number[] = [];
  for (let i = 0; i < 7; i++) {
    await page.reload();
    await page.waitForFunction(() => (window as unknown as { __paint: { pictures?: number } }).__paint.pictures);
    const p = await page.evaluate(
      () => (window as unknown as { __paint: { cards: number; pictures: number } }).__paint,
    );
    firstCards.push(p.cards);
    firstPictures.push(p.pictures);
  }

  // 2. Scrolling, as the page sees its frames: a steady 40 px a frame for 900 frames, then a fling
  // of 240 px a frame through the whole library, the pages loading behind it.
  const scroll = (step: number, count: number) =>
    page.evaluate(
      ([step, count]) =>
        new Promise<number[]>((resolve) => {
          const grid = document.querySelector<HTMLElement>('[data-testid="asset-grid"]')!;
          const gaps: number[] = [];
          let last = 0;
          let n = 0;
          const frame = (t: number) => {
            if (last) gaps.push(t - last);
            last = t;
            grid.scrollTop += step;
            if (++n < count) requestAnimationFrame(frame);
            else resolve(gaps);
          };
          requestAnimationFrame(frame);
        }),
      [step, count],
    );
  const steady = await scroll(40, 900);
  const fling = await scroll(240, 2400);
  const scrolledCards = await page.getByTestId('shown-count').innerText();

  // 3. Keyboard: from the press to the focus on the next card, and to the next frame drawn.
  await page.evaluate(() => document.querySelector<HTMLElement>('[data-testid="asset-grid"]')!.scrollTo(0, 0));
  await page.getByTestId('asset-card').first().click();
  await page.evaluate(() => {
    const w = window as unknown as { __keys: { down: number; focus?: number; frame?: number }[] };
    w.__keys = [];
    document.addEventListener(
      'keydown',
      () => {
        const entry: { down: number; focus?: number; frame?: number } = { down: performance.now() };
        w.__keys.push(entry);
        document.addEventListener(
          'focusin',
          () => {
            entry.focus = performance.now();
            requestAnimationFrame(() => (entry.frame = performance.now()));
          },
          { once: true },
        );
      },
      true,
    );
  });
  const keys = ['ArrowRight', 'ArrowDown', 'ArrowDown', 'ArrowLeft', 'ArrowDown'];
  for (let i = 0; i < 200; i++) await page.keyboard.press(keys[i % keys.length]);
  await page.waitForFunction(() =>
    (window as unknown as { __keys: { frame?: number }[] }).__keys.every((k) => k.frame !== undefined),
  );
  const presses = await page.evaluate(
    () => (window as unknown as { __keys: { down: number; focus: number; frame: number }[] }).__keys,
  );

  const f = stats(steady);
  const g = stats(fling);
  const toFocus = stats(presses.map((k) => k.focus - k.down));
  const toFrame = stats(presses.map((k) => k.frame - k.down));
  console.log(
    [
      `assets: ${COUNT} (imported in ${importSeconds.toFixed(0)} s, 500 files a call)`,
      `first grid paint after reload (median of ${firstCards.length}): cards ${ms(stats(firstCards).median)}, thumbnails in view ${ms(stats(firstPictures).median)}`,
      `steady scroll: ${f.n} frames, frame time median ${ms(f.median)}, p95 ${ms(f.p95)}, max ${ms(f.max)}; ${steady.filter((t) => t > 20).length} over 20 ms`,
      `fling: ${g.n} frames, frame time median ${ms(g.median)}, p95 ${ms(g.p95)}, max ${ms(g.max)}; ${fling.filter((t) => t > 20).length} over 20 ms; cards loaded by its end: ${scrolledCards}`,
      `arrow key to focus: median ${ms(toFocus.median)}, p95 ${ms(toFocus.p95)}; to the next frame: median ${ms(toFrame.median)}, p95 ${ms(toFrame.p95)}`,
    ].join('\n'),
  );
});
