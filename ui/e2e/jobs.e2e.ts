// The job panel and image understanding in Chromium against the real back end, with the fake
// Codex CLI answering describes: a caption shown with its dimensions, finished and failed jobs
// listed, dismissed and their receipts copied, and the panel opened over 10,000 jobs.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const FAKE_CODEX = resolve(__dirname, '../../tests/fakes/codex/codex');
const CAPTION = '## 主体\n一座雪山\n## 构图\n居中，留白在上方\n## 光影\n清晨侧光\n## 色调\n冷蓝与暖橙\n## 氛围\n宁静';

const session = useSession({
  clipboard: true,
  peers: (fakes) => {
    const out = join(fakes, 'out.jsonl');
    writeFileSync(
      out,
      [
        JSON.stringify({ type: 'thread.started', thread_id: 'th-1' }),
        JSON.stringify({ type: 'item.completed', item: { type: 'agent_message', text: CAPTION } }),
      ].join('\n') + '\n',
    );
    return { env: { QUORVELLE_CODEX_BINARY: FAKE_CODEX, FAKE_CODEX_STDOUT_FILE: out } };
  },
});

/** Writes straight into the library database, as a job of an earlier run would have left it. */
function sql(statement: string): void {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(session.host.libraryRoot, 'library.db'), statement]);
}

function jobPayload(id: string, status: string, prompt: string, createdAt: number | string, extra = '') {
  return (
    `json_object('internal_agent', json('false'), 'id', ${id}, 'media', 'image', 'provider', 'codex', ` +
    `'status', '${status}', 'prompt', ${prompt}, 'references', json('[]'), 'reference_node_ids', json('[]'), ` +
    `'turns', json('[]'), 'created_at', ${createdAt}${extra})`
  );
}

function seedJob(id: string, status: 'done' | 'failed', prompt: string, error: string | null, at: number) {
  const err = error === null ? 'NULL' : `'${error}'`;
  sql(
    `INSERT INTO task_queue(id, kind, payload, status, error, created_at, started_at, finished_at, provider) VALUES ` +
      `('${id}', 'generation', ${jobPayload(`'${id}'`, status, `'${prompt}'`, at, `, 'error', ${err}`)}, ` +
      `'${status}', ${err}, ${at}, ${at}, ${at + 5}, 'codex')`,
  );
}

const panel = () => session.page.getByTestId('job-panel');
const row = (prompt: string) => panel().getByTestId('job-row').filter({ hasText: prompt });

describe('understanding', () => {
  it('describes a picture: progress, then the caption with its sections and dimensions', async () => {
    const { page } = session;
    const [file] = copyPictures(join(session.host.dir, 'in'), PICTURES.slice(0, 1));
    await invoke(session.host, 'import_files', { sources: [file], projectId: null });
    await page.reload();
    await page.getByTestId('asset-card').first().click();
    const detail = page.getByTestId('detail-panel');
    await detail.waitFor();
    await detail.getByLabel('反推指令').fill('  请按维度描述  ');
    await page.getByTestId('describe-asset').click();
    await expect.poll(() => detail.getByTestId('detail-captions').innerText()).toContain('一座雪山');
    const dims = detail.getByTestId('caption-dimensions');
    await expect.poll(() => dims.innerText()).toContain('清晨侧光');
    expect((await dims.locator('dt').allInnerTexts()).map((t) => t.trim())).toEqual(['构图', '光影', '色调', '氛围']);
    // What was typed stays in the field after the run.
    expect(await detail.getByLabel('反推指令').inputValue()).toBe('  请按维度描述  ');
    await detail.getByTestId('understand-panel').scrollIntoViewIfNeeded();
    await shoot(page, 'understanding-caption');
  });

  it('describes the selected pictures as one batch with its progress', async () => {
    const { page } = session;
    const files = copyPictures(join(session.host.dir, 'batch'), PICTURES.slice(1, 3));
    const added = await invoke<{ name: string }[]>(session.host, 'import_files', { sources: files, projectId: null });
    await page.reload();
    await expect.poll(() => page.getByTestId('asset-card').count()).toBe(3);
    // By name: pictures imported within one second may sort either way.
    const card = (name: string) => page.locator(`[data-testid="asset-card"][data-name="${name}"]`);
    await card(added[0].name).click();
    await card(added[1].name).click({ modifiers: ['Control'] });
    // On a narrow bar the action waits in the "更多" menu.
    if (!(await page.getByTestId('describe-selection').isVisible()))
      await page.getByRole('button', { name: '更多 ▾' }).click();
    await page.getByTestId('describe-selection').click();
    const batch = page.getByTestId('describe-batch');
    await expect.poll(() => batch.innerText()).toContain('反推 2/2');
    await shoot(page, 'understanding-batch');
    await batch.getByRole('button', { name: '关闭' }).click();
    expect(await invoke<string[]>(session.host, 'list_captioned_asset_ids', { projectId: null })).toHaveLength(3);
  });

  it('names a generated picture from its caption, but never one the user renamed', async () => {
    const { page } = session;
    const files = copyPictures(join(session.host.dir, 'generated'), PICTURES.slice(3, 5));
    const [typed, auto] = await invoke<{ id: string; name: string }[]>(session.host, 'import_files', {
      sources: files,
      projectId: null,
    });
    const now = Math.floor(Date.now() / 1000);
    for (const a of [typed, auto]) {
      sql(
        `INSERT INTO analyses(id, asset_id, kind, payload, provider, created_at) VALUES ('gm-${a.id}', '${a.id}', ` +
          `'generation_meta', json_object('prompt', '雪山', 'session_id', 'sess-${a.id}'), 'codex', ${now})`,
      );
    }
    await page.reload();
    const card = (name: string) => page.locator(`[data-testid="asset-card"][data-name="${name}"]`);
    const detail = page.getByTestId('detail-panel');

    await card(typed.name).click();
    await detail.getByRole('button', { name: '重命名', exact: true }).click();
    await page.getByRole('dialog').locator('input').fill('我的雪山');
    await page.getByRole('dialog').locator('input').press('Enter');
    await expect.poll(() => detail.getByTestId('detail-name').innerText()).toBe('我的雪山');

    for (const name of ['我的雪山', auto.name]) {
      await card(name).click();
      await detail.getByTestId('describe-asset').click();
      await detail.getByTestId('naming-queued').waitFor();
    }
    // The fake answers every request with the caption: its first line, cleaned, is the name.
    await expect.poll(() => detail.getByTestId('detail-name').innerText()).toBe('主体');
    const names = await invoke<{ id: string; name: string }[]>(session.host, 'get_assets_by_ids', {
      assetIds: [typed.id, auto.id],
    });
    expect(Object.fromEntries(names.map((a) => [a.id, a.name]))).toEqual({ [typed.id]: '我的雪山', [auto.id]: '主体' });
  });
});

describe('job panel', () => {
  it('lists a failed and a done job, copies the receipts, and dismisses the done one', async () => {
    const { page } = session;
    const now = Math.floor(Date.now() / 1000);
    seedJob('job-done', 'done', '一只橘猫趴在窗台', null, now - 60);
    seedJob('job-failed', 'failed', '赛博朋克城市夜景', 'codex: 额度不足', now - 30);
    await invoke(session.host, 'begin_generation_diagnostic', {
      request: { jobId: 'job-failed', prompt: '赛博朋克城市夜景' },
    });

    await page.getByTestId('jobs-button').click();
    await expect.poll(() => row('赛博朋克城市夜景').count()).toBe(1);
    expect(await row('赛博朋克城市夜景').getByTestId('job-status').innerText()).toBe('codex: 额度不足');
    expect(await row('一只橘猫趴在窗台').getByTestId('job-status').innerText()).toBe('已完成');
    await shoot(page, 'job-panel');

    await row('赛博朋克城市夜景').getByTestId('job-copy-diagnostics').click();
    await expect
      .poll(async () => (await page.getByTestId('notice-info').allInnerTexts()).join('|'))
      .toContain('诊断信息已复制到剪贴板');
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())) as {
      jobId: string;
      attempts: { status: string; request: { prompt: string } }[];
      task: { status: string; error: string };
    };
    expect(copied.jobId).toBe('job-failed');
    expect(copied.attempts.map((a) => [a.status, a.request.prompt])).toEqual([['received', '赛博朋克城市夜景']]);
    expect([copied.task.status, copied.task.error]).toEqual(['failed', 'codex: 额度不足']);

    await row('一只橘猫趴在窗台').getByRole('button', { name: '移除' }).click();
    await expect.poll(() => row('一只橘猫趴在窗台').count()).toBe(0);
    const left = await invoke<{ id: string }[]>(session.host, 'recent_gen_sessions', { limit: 30 });
    expect(left.map((s) => s.id)).toEqual(['job-failed']);
    await page.keyboard.press('Escape');
    await expect.poll(() => panel().count()).toBe(0);
  });

  it('asks before re-attaching a failed cloud video, and shows why it could not', async () => {
    const { page } = session;
    const at = Math.floor(Date.now() / 1000);
    const payload = jobPayload(`'job-video'`, 'failed', `'海浪拍岸'`, at, `, 'turn_key', 't1'`)
      .replace(`'media', 'image'`, `'media', 'video'`)
      .replace(`'provider', 'codex'`, `'provider', 'quorvelle-cloud'`);
    sql(
      `INSERT INTO task_queue(id, kind, payload, status, error, created_at, finished_at, provider) VALUES ` +
        `('job-video', 'generation', ${payload}, 'failed', 'cloud: 连接中断', ${at}, ${at}, 'quorvelle-cloud')`,
    );
    await page.getByTestId('jobs-button').click();
    await row('海浪拍岸').getByRole('button', { name: '取回视频' }).click();
    const confirm = page.getByTestId('job-confirm');
    await confirm.waitFor();
    await shoot(page, 'job-panel-reattach-confirm');
    await confirm.getByRole('button', { name: '继续查询' }).click();
    await expect
      .poll(async () => (await page.getByTestId('notice-error').allInnerTexts()).join('|'))
      .toContain('取回视频失败：原视频任务状态尚无法确认；不会重新生成');
    // The row was marked failed with that text, and the panel read it again.
    await expect
      .poll(() => row('海浪拍岸').getByTestId('job-status').innerText())
      .toBe('原视频任务状态尚无法确认；不会重新生成');
    // Nothing was submitted again: the job is still the one failed row.
    const rows = await invoke<{ id: string; status: string }[]>(session.host, 'recent_gen_sessions', { limit: 30 });
    expect(rows.filter((r) => r.id === 'job-video').map((r) => r.status)).toEqual(['failed']);
    await page.keyboard.press('Escape');
    await page.getByTestId('notice-error').getByRole('button', { name: '关闭' }).click();
  });

  it('opens over 10,000 running jobs (figure printed, not asserted)', async () => {
    const { page } = session;
    sql(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) ` +
        `INSERT INTO task_queue(id, kind, payload, status, created_at, started_at, provider) ` +
        `SELECT 'perf-' || i, 'generation', ${jobPayload(`'perf-' || i`, 'running', `'批量提示词 ' || i`, `1700000000 + i`)}, ` +
        `'running', 1700000000 + i, 1700000000 + i, 'codex' FROM n`,
    );
    // Click to drawn rows (two frames later, so the paint is counted).
    const open = () =>
      page.evaluate(
        () =>
          new Promise<number>((done) => {
            const t0 = performance.now();
            const seen = () => document.querySelectorAll('[data-testid="job-row"]').length > 0;
            const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
            const watch = new MutationObserver(() => {
              if (document.querySelector('[data-testid="job-row"] [data-testid="job-status"]') && seen()) {
                const heads = [...document.querySelectorAll('.jobs-head')].map((h) => h.textContent);
                if (heads.some((h) => h?.startsWith('进行中（10000'))) {
                  watch.disconnect();
                  finish();
                }
              }
            });
            watch.observe(document.body, { childList: true, subtree: true, characterData: true });
            (document.querySelector('[data-testid="jobs-button"]') as HTMLElement).click();
          }),
      );
    const cold = await open();
    await expect.poll(() => panel().getByTestId('job-row').count()).toBeLessThan(60);
    await page.keyboard.press('Escape');
    const warm = await open();
    const t0 = performance.now();
    expect(await invoke<unknown[]>(session.host, 'list_gen_jobs')).toHaveLength(10_000);
    const read = performance.now() - t0;
    console.log(
      `job panel over 10,000 jobs: ${cold.toFixed(0)} ms with the list read, ${warm.toFixed(0)} ms held; ` +
        `list_gen_jobs alone ${read.toFixed(0)} ms`,
    );
    await shoot(page, 'job-panel-10k');
    await page.keyboard.press('Escape');
  });
});
