// Moving the library and the data folder as a person does it in the settings, in Chromium
// against the real back end, with the program started again on the same folders afterwards.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import {
  closeApp,
  closeSession,
  invoke,
  openApp,
  openSession,
  queueDialog,
  restartHost,
  shoot,
  type Browser,
  type Host,
  type Session,
} from './harness';
import { copyPictures, PICTURES } from './pictures';

let session: Session | undefined;
let again: { host: Host; app: Browser } | undefined;

afterEach(async (ctx) => {
  const page = again?.app.page ?? session?.page;
  if (ctx.task.result?.state === 'fail' && page) await shoot(page, `failed-${ctx.task.name.slice(0, 40)}`);
  if (again) {
    await closeApp(again.app);
    again.host.process.kill('SIGTERM');
  }
  await closeSession(session);
  session = again = undefined;
});

/**
 * Waits until an import's after-work is over: no classification runs, and the side records that
 * the library writes beside the pictures (an export pass every few seconds takes the queued ones)
 * are all written. Until then the data folder changes under a move plan.
 */
async function settled(host: Host): Promise<void> {
  await expect
    .poll(async () => (await invoke<{ busy: boolean }>(host, 'local_classification_status')).busy)
    .toBe(false);
  const queued = () =>
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(host.libraryRoot, 'library.db'),
      'SELECT count(*) FROM creative_file_queue',
    ])
      .toString()
      .trim();
  await expect.poll(queued).toBe('0');
}

async function openSettings(page: Page): Promise<void> {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await page.locator('#settings-library').waitFor();
}

/** Ends the page's host as `restart_app` would and opens the page on the new one. */
async function restarted(s: Session): Promise<{ host: Host; app: Browser }> {
  await closeApp(s.app);
  const host = await restartHost(s.host);
  // The old host's folders now belong to the new one; the session must not remove them first.
  s.host = { ...s.host, process: host.process };
  const app = await openApp(host);
  return { host, app };
}

describe('library move', () => {
  it('copies the library with progress, restarts after the confirmation and uses the new place', async () => {
    session = await openSession({
      seed: async (host) => {
        const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 3));
        await invoke(host, 'import_files', { sources: files, projectId: null });
      },
    });
    const { page, host } = session;
    await openSettings(page);
    await expect.poll(() => page.getByTestId('library-root-current').innerText()).toBe(host.libraryRoot);
    // The place is no longer a free text field.
    expect(await page.getByTestId('library-root').locator('input').count()).toBe(0);

    // Into the current library: refused, nothing changes.
    await queueDialog(host, join(host.libraryRoot, 'sub'));
    await page.getByTestId('library-root-move').click();
    await expect
      .poll(() => page.getByTestId('library-root-error').innerText())
      .toContain('新位置不能是当前素材库的子目录或父目录');

    const target = join(host.dir, '新素材库');
    await queueDialog(host, target);
    await page.getByTestId('library-root-move').click();
    await page.getByTestId('restart-dialog').waitFor();
    expect(await page.getByTestId('library-root-progress').innerText()).toContain('图片');
    expect(existsSync(join(target, 'library.db'))).toBe(true);
    await shoot(page, 'library-move');

    // "稍后" keeps the program running; the card offers the restart again.
    await page.getByRole('button', { name: '稍后' }).click();
    expect(host.log.join('')).not.toContain('restart requested');
    await page.getByRole('button', { name: '重新启动', exact: true }).click();
    await page.getByTestId('restart-confirm').click();

    again = await restarted(session);
    await openSettings(again.app.page);
    await expect.poll(() => again!.app.page.getByTestId('library-root-current').innerText()).toBe(target);
    const assets = await invoke<unknown[]>(again.host, 'list_assets', {
      folderId: null,
      projectId: null,
      limit: 50,
      offset: 0,
    });
    expect(assets).toHaveLength(3);
  });
});

describe('data-folder move', () => {
  it('previews, refuses a second plan, cancels, schedules again and finds the folder moved after the restart', async () => {
    session = await openSession({
      seed: async (host) => {
        const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 2));
        await invoke(host, 'import_files', { sources: files, projectId: null });
      },
    });
    const { page, host } = session;
    await openSettings(page);
    const section = page.getByTestId('data-folder');
    await expect.poll(() => section.getByTestId('data-folder-root').innerText()).toBe(join(host.dir, 'files'));

    const parent = join(host.dir, '新位置');
    mkdirSync(parent);
    await settled(host);
    const plan = async () => {
      await queueDialog(host, parent);
      await section.getByTestId('data-folder-move').click();
      const dialog = page.getByTestId('move-dialog');
      await dialog.getByTestId('move-preview').waitFor();
      return dialog;
    };
    const dialog = await plan();
    const target = await dialog.getByTestId('move-target').innerText();
    expect(target.startsWith(parent)).toBe(true);
    // The two pictures and the records written beside them.
    expect(await dialog.innerText()).toMatch(/文件\s*[2-9] 个/);
    await shoot(page, 'data-folder-move');
    await dialog.getByTestId('move-schedule').click();
    const later = page.getByRole('button', { name: '稍后' });
    const refused = dialog.getByTestId('move-error');
    await expect.poll(async () => (await later.isVisible()) || (await refused.isVisible())).toBe(true);
    expect((await refused.isVisible()) ? await refused.innerText() : '').toBe('');
    // Not now: the plan waits, and a second one is refused until it is cancelled.
    await later.click();
    await expect.poll(() => section.getByTestId('migration-state').innerText()).toBe('等待重新启动后执行');
    const second = await plan();
    await second.getByTestId('move-schedule').click();
    await expect.poll(() => second.getByTestId('move-error').innerText()).toBe('已有待迁移计划，请先取消或重启完成');
    await second.getByRole('button', { name: '取消' }).click();
    await section.getByTestId('migration-cancel').click();
    await expect.poll(() => section.getByTestId('migration-state').innerText()).toBe('已取消');

    const third = await plan();
    await third.getByTestId('move-schedule').click();
    await page.getByTestId('restart-confirm').click();

    again = await restarted(session);
    await openSettings(again.app.page);
    const moved = again.app.page.getByTestId('data-folder');
    await expect.poll(() => moved.getByTestId('data-folder-root').innerText()).toBe(target);
    await expect.poll(() => moved.getByTestId('migration-state').innerText()).toBe('已完成');
    expect(readdirSync(join(target, '收集箱')).filter((n) => /\.(png|jpg)$/.test(n))).toHaveLength(2);
  });
});
