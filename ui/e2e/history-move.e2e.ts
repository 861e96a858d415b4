// 历史素材迁移 as a person does it in the settings, in Chromium against the real back end: old
// library files (in the library's own `images` folder, one of them gone) planned into the data
// folder; both moves refused while a classification run is busy, then the history move carried
// out across a restart on the same folders.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';
import { startFakeModelHost, type FakeModelHost } from './fakeModelHost';
import {
  closeApp,
  closeSession,
  invoke,
  openApp,
  openSession,
  queueDialog,
  restartHost,
  shoot,
  until,
} from './harness';
import type { Browser, Host, Session } from './harness';
import { copyPictures, PICTURES } from './pictures';

let models: FakeModelHost;
let session: Session | undefined;
let again: { host: Host; app: Browser } | undefined;
const legacy: { id: string; path: string }[] = [];

afterAll(async () => {
  if (again) {
    await closeApp(again.app);
    again.host.process.kill('SIGTERM');
  }
  await closeSession(session);
});

function sql(host: Host, statement: string): string {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(host.libraryRoot, 'library.db'), statement], {
    encoding: 'utf8',
  });
}

type Status = { busy: boolean; installed: boolean };
const status = (host: Host) => invoke<Status>(host, 'local_classification_status');

async function openSettings(page: Page): Promise<void> {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await page.locator('#settings-library').waitFor();
}

describe('历史素材迁移', () => {
  it('lists the missing file, refuses both moves while a run is busy, then moves the old files after the restart', async () => {
    session = await openSession({
      peers: async (fakes) => {
        models = await startFakeModelHost(join(fakes, 'model-host'));
        // The model never answers: the run stays busy until it is stopped.
        const chat = join(fakes, 'chat.json');
        writeFileSync(chat, JSON.stringify([{ hold: true }]));
        return { env: { QV_FAKE_LLAMA_CHAT: chat }, args: ['--model-pins', models.pins], stop: () => models.stop() };
      },
      seed: async (host) => {
        const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 3));
        const assets = await invoke<{ id: string; store_path: string }[]>(host, 'import_files', {
          sources: files,
          projectId: null,
        });
        // The old layout: stored files in the library's `images` folder; the last one's file is gone.
        const images = join(host.libraryRoot, 'images');
        mkdirSync(images, { recursive: true });
        for (const [i, a] of assets.entries()) {
          const path = join(images, `old-${i}${a.store_path.slice(a.store_path.lastIndexOf('.'))}`);
          if (i < 2) copyFileSync(a.store_path, path);
          sql(host, `UPDATE assets SET store_path='${path.replace(/'/g, "''")}' WHERE id='${a.id}'`);
          legacy.push({ id: a.id, path });
        }
      },
    });
    const { page, host } = session;

    // A local run that stays busy: the pack installed from the pins, its model holding the answer.
    await invoke(host, 'local_classification_start', { install: true, pendingOnly: true });
    await until('the pack is installed', async () => {
      const s = await status(host);
      return !s.busy && s.installed;
    });
    await invoke(host, 'local_classification_start', { install: false, pendingOnly: false });
    await until('the run is busy', async () => (await status(host)).busy);

    await openSettings(page);
    const section = page.getByTestId('data-folder');
    await section.getByTestId('history-preview').click();
    const dialog = page.getByTestId('history-dialog');
    await expect.poll(() => dialog.innerText()).toContain('将 2 个文件');
    expect(await dialog.getByTestId('history-missing').innerText()).toContain(legacy[2].path);
    // Missing files must be accepted before the move can be planned.
    expect(await dialog.getByTestId('history-schedule').isEnabled()).toBe(false);
    await dialog.getByTestId('history-skip').check();
    await shoot(page, 'history-move');
    await dialog.getByTestId('history-schedule').click();
    await expect.poll(() => dialog.getByTestId('history-error').innerText()).toBe('请先停止自动分类，再迁移历史素材');
    await dialog.getByRole('button', { name: '取消' }).click();

    const parent = join(host.dir, '新位置');
    mkdirSync(parent);
    await queueDialog(host, parent);
    await section.getByTestId('data-folder-move').click();
    const move = page.getByTestId('move-dialog');
    await move.getByTestId('move-preview').waitFor();
    await move.getByTestId('move-schedule').click();
    await expect.poll(() => move.getByTestId('move-error').innerText()).toBe('请先停止自动分类，再迁移资料目录');
    await move.getByRole('button', { name: '取消' }).click();

    await invoke(host, 'local_classification_stop');
    await until('the run has stopped', async () => !(await status(host)).busy);
    await section.getByTestId('history-preview').click();
    await dialog.getByTestId('history-skip').check();
    await dialog.getByTestId('history-schedule').click();
    await page.getByTestId('restart-confirm').click();

    await closeApp(session.app);
    const host2 = await restartHost(host);
    session.host = { ...host, process: host2.process };
    again = { host: host2, app: await openApp(host2) };
    const paths = sql(host2, `SELECT id || ' ' || store_path FROM assets ORDER BY id`).trim().split('\n');
    const global = join(host.dir, 'files', '全局素材');
    for (const { id, path } of legacy.slice(0, 2)) {
      const moved = join(global, `${id}${path.slice(path.lastIndexOf('.'))}`);
      expect(paths).toContain(`${id} ${moved}`);
      expect(existsSync(moved)).toBe(true);
      // Copied, never deleted.
      expect(existsSync(path)).toBe(true);
    }
    // The missing one was skipped and keeps its record.
    expect(paths).toContain(`${legacy[2].id} ${legacy[2].path}`);
    await openSettings(again.app.page);
    await expect
      .poll(() => again!.app.page.getByTestId('data-folder').getByTestId('migration-state').innerText())
      .toBe('已完成');
  });
});
