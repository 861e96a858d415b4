// The data folder's screens on many files, measured in Chromium against the real back end (run
// by hand, never by ./test): `npm run perf -- dataFolder` with QV_TEST_HOST naming a built
// qv-test-host. Prints the 全部资料 count over 20,000 files (the command alone and from the click to
// the figure shown) and a 1,000-item restore preview (the command alone, from the menu to the
// list shown, and the frame times while the list scrolls).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { closeApp, invoke, openApp, startHost, stopHost, until, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';
import { untilShown } from './untilShown';

const ALL = Number(process.env.QV_PERF_ALL ?? 20_000);
const RESTORE = Number(process.env.QV_PERF_RESTORE ?? 1_000);
const WALLPAPER = '/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png';

const hosts: Host[] = [];
const apps: Browser[] = [];
afterAll(async () => {
  for (const a of apps) await closeApp(a);
  for (const h of hosts) stopHost(h);
});

/** `count` small distinct JPEGs cut from a wallpaper into `dir`. */
function pictures(dir: string, count: number): string[] {
  mkdirSync(dir, { recursive: true });
  execFileSync('ffmpeg', [
    ...['-loglevel', 'error', '-loop', '1', '-i', WALLPAPER],
    ...['-vf', "crop=480:360:x='mod(n*37,iw-480)':y='mod(n*53,ih-360)',scale=160:120"],
    ...['-frames:v', String(count), '-q:v', '6', join(dir, 'p%05d.jpg')],
  ]);
  return Array.from({ length: count }, (_, i) => join(dir, `p${String(i + 1).padStart(5, '0')}.jpg`));
}

async function timed<T>(work: () => Promise<T>): Promise<[T, number]> {
  const t = performance.now();
  const v = await work();
  return [v, performance.now() - t];
}

it(`measures 全部资料 over ${ALL} files and a ${RESTORE}-item restore preview`, { timeout: 3_600_000 }, async () => {
  const host = await startHost();
  hosts.push(host);
  const root = join(host.dir, 'files');

  // 1. 全部资料: the files spread over 20 folders of the data folder.
  const seed = pictures(join(host.dir, 'seed'), 50);
  for (let i = 0; i < ALL; i++) {
    const dir = join(root, '项目', `p${i % 20}`);
    if (i < 20) mkdirSync(dir, { recursive: true });
    copyFileSync(seed[i % seed.length], join(dir, `f${i}.jpg`));
  }
  const allTimes: number[] = [];
  for (let i = 0; i < 3; i++) {
    const [reply, t] = await timed(() => invoke<{ entries: unknown[] }>(host, 'file_workspace_all'));
    expect(reply.entries.length).toBeGreaterThanOrEqual(ALL);
    allTimes.push(t);
  }
  const app = await openApp(host);
  apps.push(app);
  const { page } = app;
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await page.locator('#settings-library').waitFor();
  const allShown = await untilShown(page, '[data-testid="data-folder-all"]', () =>
    page.getByRole('button', { name: '统计全部资料' }).click(),
  );

  // 2. Restore: a first library imports the pictures into its inbox and writes their records;
  // a second one previews the folder.
  const sources = pictures(join(host.dir, 'restore-in'), RESTORE);
  for (let i = 0; i < sources.length; i += 200) {
    await invoke(host, 'import_files', { sources: sources.slice(i, i + 200), projectId: null });
  }
  const inbox = join(root, '收集箱');
  await until('every record is written', async () => {
    const s = await invoke<{ total: number; pending: number }>(host, 'file_workspace_save_records', { root: inbox });
    return s.total >= RESTORE && s.pending === 0;
  });
  const second = await startHost();
  hosts.push(second);
  const previewTimes: number[] = [];
  let items = 0;
  for (let i = 0; i < 3; i++) {
    const [plan, t] = await timed(() =>
      invoke<{ items: unknown[] }>(second, 'file_workspace_restore_preview', {
        root: inbox,
        recursive: false,
      }),
    );
    items = plan.items.length;
    previewTimes.push(t);
  }
  await invoke(second, 'file_workspace_place', { path: root, added: true });
  const app2 = await openApp(second);
  apps.push(app2);
  const p2 = app2.page;
  await p2.getByTestId('tab-files').click();
  await p2.getByTestId('files-places').getByRole('button', { name: 'files', exact: true }).click();
  await p2.locator('[data-testid="file-folder"][data-path$="收集箱"]').click({ button: 'right' });
  const restoreShown = await untilShown(p2, '[data-testid="restore-items"] li', () =>
    p2.getByTestId('file-menu').getByRole('menuitem', { name: '从随图资料恢复…' }).click(),
  );
  const frames = await p2.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const list = document.querySelector<HTMLElement>('[data-testid="restore-items"]')!;
        const box = list.closest<HTMLElement>('.modal-body') ?? list;
        const gaps: number[] = [];
        let last = 0;
        let n = 0;
        const frame = (t: number) => {
          if (last) gaps.push(t - last);
          last = t;
          list.scrollTop += 60;
          box.scrollTop += 60;
          if (++n < 300) requestAnimationFrame(frame);
          else resolve(gaps);
        };
        requestAnimationFrame(frame);
      }),
  );

  console.log(
    [
      `全部资料 over ${ALL} files in 20 folders`,
      `  file_workspace_all alone: ${JSON.stringify(stats(allTimes))}`,
      `  from the click to the count shown: ${ms(allShown)}`,
      `restore preview of ${items} items`,
      `  file_workspace_restore_preview alone: ${JSON.stringify(stats(previewTimes))}`,
      `  from the menu to the list shown: ${ms(restoreShown)}`,
      `  scroll frames: ${JSON.stringify(stats(frames))}`,
    ].join('\n'),
  );
});
