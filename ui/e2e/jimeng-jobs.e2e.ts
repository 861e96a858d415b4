// Dreamina work that never reached the library, in Chromium against the real back end with the
// fake Dreamina CLI: the start-up scan reports an orphan task, the user retrieves it (after a
// confirmation) and its picture lands in the library; the task's diagnostics report is copied.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest';
import { closeApp, invoke, openApp, shoot, startHost, stopHost, type Browser, type Host } from './harness';
import { PICTURES } from './pictures';

const FAKE_DREAMINA = resolve(__dirname, '../../tests/fakes/dreamina/dreamina');
const TASK = { submit_id: 'S-ORPHAN-1', gen_status: 'success', gen_task_type: 'text2image', prompt: '雪山日出' };

let host: Host;
let app: Browser;
let fakeDir: string;

beforeAll(async () => {
  fakeDir = mkdtempSync(join(tmpdir(), 'qv-fake-dreamina-'));
  const scenario = join(fakeDir, 'scenario.json');
  writeFileSync(
    scenario,
    JSON.stringify({
      list_task: [{ stdout: JSON.stringify([TASK]) }],
      query_result: [{ stdout: JSON.stringify({ gen_status: 'success' }), files: { 'a.png': { copy: PICTURES[0] } } }],
    }),
  );
  host = await startHost({ QUORVELLE_DREAMINA_BINARY: FAKE_DREAMINA, FAKE_DREAMINA_SCENARIO: scenario });
  app = await openApp(host);
  await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
});

afterEach(async (ctx) => {
  if (ctx.task.result?.state === 'fail') await shoot(app.page, `failed-${ctx.task.name.slice(0, 40)}`);
});

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  rmSync(fakeDir, { recursive: true, force: true });
});

it('retrieves a Dreamina orphan into the library, then copies its task diagnostics', async () => {
  const { page } = app;
  // The scan runs once, a little after start-up; the badge counts the orphan.
  await expect.poll(() => page.getByTestId('jobs-badge').innerText(), { timeout: 90_000 }).toBe('1');
  await page.getByTestId('jobs-button').click();
  const orphan = page.getByTestId('orphan-row');
  expect(await orphan.innerText()).toContain('雪山日出');
  await orphan.getByRole('button', { name: '取回' }).click();
  const confirm = page.getByTestId('job-confirm');
  await confirm.waitFor();
  await shoot(page, 'job-panel-orphan-confirm');
  await confirm.getByRole('button', { name: '取回' }).click();
  await expect.poll(() => orphan.count()).toBe(0);

  // The retrieved task becomes a finished job whose picture is in the library.
  const row = page.getByTestId('job-row').filter({ hasText: '雪山日出' });
  await expect.poll(() => row.getByTestId('job-status').innerText(), { timeout: 60_000 }).toBe('已完成');
  expect(await invoke<number>(host, 'count_assets', { projectId: null })).toBe(1);

  await row.getByRole('button', { name: '即梦诊断' }).click();
  await expect
    .poll(async () => (await page.getByTestId('notice-info').allInnerTexts()).join('|'), { timeout: 60_000 })
    .toContain('即梦任务诊断已复制到剪贴板');
  const report = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())) as Record<string, unknown>;
  expect(report.submit_id).toBe('S-ORPHAN-1');
  expect(Object.keys(report)).toEqual(
    expect.arrayContaining(['query_result', 'list_task', 'local_cli_logs', 'notice']),
  );
  await shoot(page, 'job-panel-retrieved');
});
