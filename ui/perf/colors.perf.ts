// Colour chips of 本机文件 on a folder of many pictures, measured in Chromium against the real back
// end (run by hand, never by ./test): `npm run perf -- colors` with QV_TEST_HOST naming a built
// qv-test-host. QV_PERF_FILES pictures (1,000 unless said) are cut from a wallpaper with ffmpeg;
// the folder is opened and flung to the end; the file_colors calls sent, the most out at once and
// how many passed tiles never sent one are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';

const COUNT = Number(process.env.QV_PERF_FILES ?? 1_000);
const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it(`measures the colour chips of 本机文件 on ${COUNT} pictures`, { timeout: 3_600_000 }, async () => {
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
  let sent = 0;
  let out = 0;
  let most = 0;
  const asked = new Set<string>();
  page.on('request', (r) => {
    if (!r.url().endsWith('/invoke/file_colors')) return;
    sent++;
    out++;
    most = Math.max(most, out);
    asked.add(String((JSON.parse(r.postData() ?? '{}') as { path?: string }).path));
  });
  const done = (r: { url: () => string }) => {
    if (r.url().endsWith('/invoke/file_colors')) out--;
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);

  await page.getByTestId('tab-files').click();
  await page.getByTestId('files-places').getByRole('button', { name: 'pictures', exact: true }).click();
  await page.locator('[data-testid="tile-colors"][data-buckets]').first().waitFor({ timeout: 600_000 });
  const atStart = sent;

  // A fling of 400 px a frame to the end; every tile drawn on the way is noted.
  const drawn = await page.evaluate(
    () =>
      new Promise<string[]>((resolve) => {
        const grid = document.querySelector<HTMLElement>('[data-testid="file-grid"]')!;
        const seen = new Set<string>();
        const frame = () => {
          for (const t of document.querySelectorAll<HTMLElement>('[data-testid="file-tile"]'))
            seen.add(t.dataset.path ?? '');
          grid.scrollTop += 400;
          if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) resolve([...seen]);
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
  await page.waitForTimeout(5000);
  const neverSent = drawn.filter((p) => !asked.has(p)).length;
  console.log(
    [
      `本机文件 colour chips, ${COUNT} pictures in one folder`,
      `file_colors calls for the first view: ${atStart}`,
      `tiles drawn during the fast scroll: ${drawn.length}; calls sent in all: ${sent}; tiles drawn whose call was dropped unsent: ${neverSent}`,
      `most calls out at once: ${most}`,
    ].join('\n'),
  );
});
