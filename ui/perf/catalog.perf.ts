// 素材目录 on 100,000 pictures, measured in Chromium against the real back end (run by hand, never
// by ./test): `npm run perf -- catalog` with QV_TEST_HOST naming a built qv-test-host. The rows are
// written straight into the library's database, all sharing one real thumbnail; one picture in five
// is named 雪山; 254 tags and 1,000 collections (100 chains ten deep) fill the side list. Printed:
// from a filter change to the first page drawn, the grid's and the side list's scroll frame times
// (median, p95), and 全选 of the pictures the filter leaves (20,000 of 100,000).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { copyPictures, PICTURES } from '../e2e/pictures';
import { ms, stats } from './stats';

const ASSETS = Number(process.env.QV_PERF_ASSETS ?? 100_000);
const NAMED = ASSETS / 5;

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

const sql = (h: Host, text: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(h.libraryRoot, 'library.db'), text]);

it(`measures the catalog on ${ASSETS} pictures`, { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const [file] = copyPictures(join(host.dir, 'pics'), [PICTURES[0]]);
  const [one] = await invoke<Asset[]>(host, 'import_files', { sources: [file], projectId: null });
  const thumb = (one.thumb_path ?? '').replaceAll("'", "''");
  sql(
    host,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ASSETS})
     INSERT INTO assets(id, name, ext, store_path, thumb_path, size, width, height, created_at)
     SELECT printf('P%07d', i), printf('%s %d', CASE WHEN i % 5 = 0 THEN '雪山' ELSE '草地' END, i), 'jpg',
       '${thumb}', '${thumb}', 1000, 640, 480, 1700000000 + i FROM n;
     WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 253)
     INSERT INTO tags(id, name) SELECT printf('T%03d', i), printf('标签 %d', i) FROM n;
     WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
     INSERT INTO folders(id, name, parent_id, kind, created_at)
       SELECT printf('C%04d', i), printf('集合 %04d', i), CASE WHEN i % 10 = 0 THEN NULL ELSE printf('C%04d', i - 1) END,
         'collection', 0 FROM n;`,
  );

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  const screen = page.getByTestId('catalog-screen');
  const total = () => screen.getByTestId('catalog-total').innerText();
  const waitTotal = async (text: string) => {
    const t0 = Date.now();
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid="catalog-total"]')?.textContent === text,
      text,
      { timeout: 600_000 },
    );
    return Date.now() - t0;
  };

  await page.getByTestId('open-catalog').click();
  await waitTotal(`${ASSETS + 1} 项`);

  // From Enter in the name field to the narrowed total and its first picture drawn, in the page.
  await screen.getByLabel('按名称搜索').fill('雪山');
  await page.evaluate((named) => {
    const w = window as unknown as { __first: { start: number; at?: number } };
    w.__first = { start: performance.now() };
    const look = () => {
      const done =
        document.querySelector('[data-testid="catalog-total"]')?.textContent?.startsWith(`${named} 项`) &&
        document.querySelector('[data-testid="catalog-tile"] img');
      if (done) w.__first.at = performance.now();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, NAMED);
  await screen.getByLabel('按名称搜索').press('Enter');
  await page.waitForFunction(() => (window as unknown as { __first: { at?: number } }).__first.at, null, {
    timeout: 600_000,
  });
  const firstPage = await page.evaluate(() => {
    const s = (window as unknown as { __first: { start: number; at: number } }).__first;
    return s.at - s.start;
  });
  if ((await total()) !== `${NAMED} 项`) throw new Error(`unexpected total ${await total()}`);

  // Frame gaps while a scroller moves `step` pixels a frame; the side list is the one whose test id
  // is there (today's page scrolls the whole side panel).
  const scrollFrames = (selector: string, step: number) =>
    page.evaluate(
      ([selector, step]) =>
        new Promise<number[]>((resolve) => {
          const box = document.querySelector<HTMLElement>(selector)!;
          box.scrollTop = 0;
          const gaps: number[] = [];
          let last = 0;
          let n = 0;
          const frame = (t: number) => {
            if (last) gaps.push(t - last);
            last = t;
            box.scrollTop += step;
            if (++n < 600) requestAnimationFrame(frame);
            else resolve(gaps);
          };
          requestAnimationFrame(frame);
        }),
      [selector, step] as const,
    );
  const frames = await scrollFrames('[data-testid="catalog-grid"]', 120);
  const sideFrames = await scrollFrames(
    (await page.$('[data-testid="catalog-side"]')) ? '[data-testid="catalog-side"]' : '.catalog-side',
    60,
  );

  const t0 = Date.now();
  await screen.getByRole('button', { name: '全选' }).click();
  await waitTotal(`${NAMED} 项 · 已选 ${NAMED}`);
  const selectAll = Date.now() - t0;

  console.log(
    [
      `素材目录, ${ASSETS} pictures`,
      `name filter to the first page drawn (${NAMED} left): ${ms(firstPage)}`,
      `grid scroll frames: ${JSON.stringify(stats(frames))}`,
      `side list (1,254 views) scroll frames: ${JSON.stringify(stats(sideFrames))}`,
      `全选 of ${NAMED} ids, click to the count shown: ${ms(selectAll)}`,
    ].join('\n'),
  );
});
