// 项目素材总览 on 100,000 pictures in 50 projects and 反推与标注 on 20,000 captioned pictures,
// measured in Chromium against the real back end (run by hand, never by ./test): `npm run perf --
// overview` with QV_TEST_HOST naming a built qv-test-host. The rows are written straight into the
// library's database, all sharing one real thumbnail. Printed: from the click to the first paint
// of the answer, the page's heap, scroll frame times (median, p95), and for 反推与标注 the first
// paint and one picture read again after its caption changed.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/extra';
import type { Asset } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { copyPictures, PICTURES } from '../e2e/pictures';
import { ms, stats } from './stats';
import { untilShown } from './untilShown';

const ASSETS = Number(process.env.QV_PERF_ASSETS ?? 100_000);
const PROJECTS = 50;
const CAPTIONED = Number(process.env.QV_PERF_CAPTIONED ?? 20_000);

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

const sql = (h: Host, text: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(h.libraryRoot, 'library.db'), text]);

it(`measures the overview on ${ASSETS} pictures in ${PROJECTS} projects`, { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const [file] = copyPictures(join(host.dir, 'pics'), [PICTURES[0]]);
  const [one] = await invoke<Asset[]>(host, 'import_files', { sources: [file], projectId: null });
  for (let i = 0; i < PROJECTS; i++)
    await invoke<ProjectImportResult>(host, 'create_blank_project', { name: `项目 ${i + 1}` });
  const thumb = (one.thumb_path ?? '').replaceAll("'", "''");
  const caption = JSON.stringify({
    schema_version: 1,
    text: '雪山',
    sections: [{ id: 's1', title: '主体', body: '一座雪山' }],
  });
  sql(
    host,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ASSETS})
     INSERT INTO assets(id, name, ext, store_path, thumb_path, size, width, height, created_at)
     SELECT printf('P%07d', i), printf('图片 %d', i), 'jpg', '${thumb}', '${thumb}', 1000, 640, 480, 1700000000 + i FROM n;
     INSERT INTO project_assets(project_id, asset_id, created_at)
     SELECT p.id, a.id, 0 FROM assets a JOIN (SELECT id, ROW_NUMBER() OVER (ORDER BY id) - 1 AS k FROM projects) p
       ON p.k = CAST(substr(a.id, 2) AS INTEGER) % ${PROJECTS}
     WHERE a.id LIKE 'P%' AND CAST(substr(a.id, 2) AS INTEGER) % 5 <> 0;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${CAPTIONED})
     INSERT INTO analyses(id, asset_id, kind, payload, provider, created_at)
     SELECT printf('C%07d', i), printf('P%07d', i), 'caption', '${caption}', 'codex', 1700000000 + i FROM n;`,
  );

  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0) / 1024 / 1024;
  };
  const paintAfter = (click: () => Promise<void>, selector: string) => untilShown(page, selector, click);
  const scrollFrames = (selector: string, step: number, count: number) =>
    page.evaluate(
      ([selector, step, count]) =>
        new Promise<number[]>((resolve) => {
          const box = document.querySelector<HTMLElement>(selector as string)!;
          const gaps: number[] = [];
          let last = 0;
          let n = 0;
          const frame = (t: number) => {
            if (last) gaps.push(t - last);
            last = t;
            box.scrollTop += step as number;
            if (++n < (count as number)) requestAnimationFrame(frame);
            else resolve(gaps);
          };
          requestAnimationFrame(frame);
        }),
      [selector, step, count],
    );

  await page.getByTestId('tab-projects').click();
  const heapBefore = await heap();
  const overviewPaint = await paintAfter(
    () => page.getByTestId('open-overview').click(),
    '[data-testid="overview-total"]',
  );
  const heapOverview = await heap();
  const overviewFrames = await scrollFrames('.overview-list', 60, 600);
  await page.getByTestId('project-overview').getByRole('button', { name: '关闭' }).click();

  await page.getByRole('button', { name: '素材库' }).click();
  const promptedPaint = await paintAfter(
    () => page.getByTestId('open-prompted').click(),
    '[data-testid="prompted-row"]',
  );
  const row = page.getByTestId('prompted-row').first();
  const firstName = await row.locator('.prompt-title').innerText();
  const id = `C${firstName.replace('图片 ', '').padStart(7, '0')}`;
  const t0 = Date.now();
  await invoke(host, 'update_caption_sections', { id, sections: [{ title: '主体', body: '两座雪山' }] });
  await page.waitForFunction(
    () => document.querySelector('[data-testid="prompted-row"]')?.textContent?.includes('两座雪山'),
    null,
    { timeout: 60_000 },
  );
  const refresh = Date.now() - t0;
  const promptedFrames = await scrollFrames('.prompted-list', 60, 300);

  console.log(
    [
      `项目素材总览, ${ASSETS} pictures, ${PROJECTS} projects`,
      `click to first paint of the answer: ${ms(overviewPaint)}`,
      `JS heap: ${heapBefore.toFixed(1)} MB before, ${heapOverview.toFixed(1)} MB with the overview open`,
      `scroll frames: ${JSON.stringify(stats(overviewFrames))}`,
      `反推与标注, ${CAPTIONED} captioned pictures`,
      `click to first row: ${ms(promptedPaint)}; one picture read again after its caption changed: ${ms(refresh)} (command to row painted)`,
      `scroll frames: ${JSON.stringify(stats(promptedFrames))}`,
    ].join('\n'),
  );
});
