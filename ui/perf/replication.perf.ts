// 视频复刻 with a long history, measured in Chromium against the real back end (run by hand, never
// by ./test): `npm run perf -- replication` with QV_TEST_HOST naming a built qv-test-host. A
// project holds QV_PERF_RECORDS replication records (500 unless said: cases, each with an analyze
// job); the manager stays open while the case list is asked for every 2.5 s. Printed: the reply
// time of each poll, the list's DOM changes and the page's long tasks while nothing changes, and
// the time from a changed reply to the list drawn again.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const RECORDS = Number(process.env.QV_PERF_RECORDS ?? 500);
const PROJECT = '复刻性能';

let host: Host | undefined;
let app: Browser | undefined;
afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

const hex = (n: number, tag: string) => (tag + n.toString(16)).padStart(32, '0');
const stamp = (i: number) => new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString();

function seed(root: string, projectId: string) {
  const write = (record: Record<string, unknown>) => {
    const dir = join(root, 'video-replication', record.id as string);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'record.json'), JSON.stringify(record));
  };
  for (let i = 0; i < RECORDS / 2; i++) {
    const id = hex(i, 'c');
    write({ id, kind: 'case', projectId, title: `复刻任务 ${i}`, step: 2, sourceMethod: 'local', createdAt: stamp(i) });
    write({
      id: hex(i, 'a'),
      projectId,
      operation: 'analyze',
      caseId: id,
      title: `复刻任务 ${i}`,
      state: 'analyzed',
      analysis: '镜头一：产品特写。'.repeat(20),
      createdAt: stamp(i),
    });
  }
}

it(`measures the case list of ${RECORDS} records polled`, { timeout: 3_600_000 }, async () => {
  host = await startHost();
  const projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  seed(host.libraryRoot, projectId);

  app = await openApp(host);
  const { page } = app;
  await page.getByTestId('tab-projects').click();
  await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();

  // Each case-list reply's arrival, seen from the page.
  await page.evaluate(() => {
    const w = window as unknown as { __replies: { start: number; end: number }[] };
    w.__replies = [];
    const original = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      const poll =
        url.endsWith('/invoke/video_replication') &&
        typeof init?.body === 'string' &&
        init.body.includes('"case-list"');
      const start = performance.now();
      const res = await original(input, init);
      if (poll) {
        await res.clone().text();
        w.__replies.push({ start, end: performance.now() });
      }
      return res;
    };
  });
  await page.getByRole('button', { name: '视频复刻' }).click();
  const manager = page.getByTestId('replication');
  await expect.poll(() => manager.getByTestId('rep-case').count(), { timeout: 60_000 }).toBe(RECORDS / 2);

  const watch = (pollsWanted: number) =>
    page.evaluate(
      (pollsWanted) =>
        new Promise<{ replies: number[]; mutations: number[]; drawn: number[]; long: number[] }>((resolve) => {
          const w = window as unknown as { __replies: { start: number; end: number }[]; __tick?: () => void };
          const from = w.__replies.length;
          const mutations: number[] = [];
          const drawn: number[] = [];
          const long: number[] = [];
          const po = new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
          po.observe({ type: 'longtask' });
          const list = document.querySelector('[aria-label="复刻任务"] ul')!;
          const mo = new MutationObserver((records) => {
            mutations.push(records.length);
            const last = w.__replies.at(-1);
            if (last) drawn.push(performance.now() - last.end);
          });
          mo.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
          const check = () => {
            if (w.__replies.length - from >= pollsWanted) {
              // Let the last reply be drawn, if it is drawn at all.
              setTimeout(() => {
                mo.disconnect();
                po.disconnect();
                const replies = w.__replies.slice(from).map((r) => r.end - r.start);
                resolve({ replies, mutations, drawn, long });
              }, 500);
            } else setTimeout(check, 100);
          };
          check();
        }),
      pollsWanted,
    );

  // Unchanged replies: nothing may be drawn.
  const still = await watch(8);
  // Changed replies: one case renamed before each poll.
  let renames = 0;
  const renaming = setInterval(() => {
    const i = renames++;
    const id = hex(i, 'c');
    writeFileSync(
      join(host!.libraryRoot, 'video-replication', id, 'record.json'),
      JSON.stringify({
        id,
        kind: 'case',
        projectId,
        title: `改名 ${i}`,
        step: 2,
        sourceMethod: 'local',
        createdAt: stamp(i),
      }),
    );
  }, 2500);
  const moving = await watch(6);
  clearInterval(renaming);

  const sum = (v: number[]) => v.reduce((a, b) => a + b, 0);
  console.log(
    [
      `视频复刻, ${RECORDS} records (${RECORDS / 2} cases with an analyze job each), case list every 2.5 s`,
      `unchanged polls: ${still.replies.length}; reply ${JSON.stringify(stats(still.replies))}; list DOM changes: ${sum(still.mutations)}; long tasks: ${still.long.length} (${ms(sum(still.long))})`,
      `changed polls: ${moving.replies.length}; reply ${JSON.stringify(stats(moving.replies))}; list redraws: ${moving.drawn.length}, reply to drawn ${JSON.stringify(stats(moving.drawn))}; long tasks: ${moving.long.length} (${ms(sum(moving.long))}, longest ${ms(Math.max(0, ...moving.long))})`,
    ].join('\n'),
  );
});
