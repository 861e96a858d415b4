// Dreamina work that never reached the library, in Chromium against the real back end with the
// fake Dreamina CLI: the start-up scan reports an orphan task, the user retrieves it (after a
// confirmation) and its picture lands in the library; the task's diagnostics report is copied.
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect, it } from 'vitest';
import { invoke, shoot, useSession } from './harness';
import { PICTURES } from './pictures';

const FAKE_DREAMINA = resolve(__dirname, '../../tests/fakes/dreamina/dreamina');
const TASK = { submit_id: 'S-ORPHAN-1', gen_status: 'success', gen_task_type: 'text2image', prompt: '雪山日出' };

const session = useSession({
  clipboard: true,
  peers: (fakes) => {
    const scenario = join(fakes, 'scenario.json');
    writeFileSync(
      scenario,
      JSON.stringify({
        list_task: [{ stdout: JSON.stringify([TASK]) }],
        query_result: [
          { stdout: JSON.stringify({ gen_status: 'success' }), files: { 'a.png': { copy: PICTURES[0] } } },
        ],
      }),
    );
    return { env: { QUORVELLE_DREAMINA_BINARY: FAKE_DREAMINA, FAKE_DREAMINA_SCENARIO: scenario } };
  },
});

it('retrieves a Dreamina orphan into the library, then copies its task diagnostics', async () => {
  const { page } = session;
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
  expect(await invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(1);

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
