// 分类 as a person uses it, in Chromium against the real back end: labels with their refusals,
// and a folder on disk classified through the hosted Qiv judge of the cloud fake.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startFakeCloud, signIn, type FakeCloud } from './fakeCloud';
import { closeSession, invoke, openSession, queueDialog, shoot, shootBoth, type Session } from './harness';
import { copyPictures, PICTURES } from './pictures';

let cloud: FakeCloud;
let session: Session;

beforeAll(async () => {
  session = await openSession({
    peers: async () => {
      cloud = await startFakeCloud();
      return { env: cloud.hostEnv, args: cloud.hostArgs, stop: () => cloud.stop() };
    },
    seed: async (host) => {
      copyPictures(join(host.dir, 'sort'), PICTURES.slice(0, 3));
      await signIn(host, cloud);
    },
  });
});
afterAll(async () => {
  await closeSession(session);
});

async function openPanel(page: Page): Promise<void> {
  await page.getByTestId('tab-classification').click();
  await page.getByTestId('cls-status').waitFor();
}

describe('分类', () => {
  it('offers the cloud classifier where the local model is missing instead of a start that is refused', async () => {
    const { page, host } = session;
    await openPanel(page);
    const status = await invoke<{ supported: boolean; installed: boolean }>(host, 'local_classification_status');
    expect(status.installed).toBe(false);
    const need = page.getByTestId('cls-need-model');
    await expect
      .poll(() => need.innerText())
      .toContain(status.supported ? '本地分类需要先安装本地模型' : '这台电脑无法运行本地分类模型');
    expect(await page.getByTestId('cls-start').isEnabled()).toBe(false);
    await shootBoth(page, 'classification-no-local-model');
    await need.getByTestId('cls-use-cloud').click();
    await expect
      .poll(async () => (await invoke<Record<string, unknown>>(host, 'get_settings')).qiv_image_classification_enabled)
      .toBe(true);
    await expect.poll(() => page.getByTestId('cls-start').isEnabled()).toBe(true);
    expect(await need.count()).toBe(0);
    // Back to the local classifier for the tests below, which switch the cloud on themselves.
    await page.getByTestId('cls-cloud').locator('input').click();
    await expect.poll(() => page.getByTestId('cls-start').isEnabled()).toBe(false);
  });

  it('creates labels; a refused name keeps what was typed', async () => {
    const { page } = session;
    await openPanel(page);
    const labels = page.getByTestId('labels');
    const names = async () => (await labels.locator('.label-name').allInnerTexts()).sort();
    await expect.poll(async () => (await names()).length).toBeGreaterThan(0);
    const before = await names();
    await labels.getByTestId('label-new').click();
    const dialog = page.getByTestId('label-dialog');
    const long = '很'.repeat(41);
    await dialog.getByLabel('名称').fill(long);
    await dialog.getByTestId('label-save').click();
    await expect.poll(() => dialog.getByTestId('label-error').innerText()).toBe('标签需为 1–40 个字符，不能包含换行');
    expect(await dialog.getByLabel('名称').inputValue()).toBe(long);
    await dialog.getByLabel('名称').fill('风景');
    await dialog.getByLabel('说明').fill('山、海、天空的照片');
    await dialog.getByTestId('label-save').click();
    await expect.poll(names).toEqual([...before, '风景'].sort());
    // The library list keeps polling; a label made elsewhere shows up without a reload.
    await invoke(session.host, 'local_classification_save_label', {
      id: null,
      name: '人物',
      description: '',
      enabled: true,
    });
    await expect.poll(names).toEqual([...before, '风景', '人物'].sort());
    await shoot(page, 'classification');
  });

  it('classifies a folder on disk with the hosted judge until the folder is done', async () => {
    const { page, host } = session;
    await openPanel(page);
    await page.getByTestId('cls-cloud').locator('input').click();
    await expect
      .poll(async () => (await invoke<Record<string, unknown>>(host, 'get_settings')).qiv_image_classification_enabled)
      .toBe(true);
    await cloud.judge('风景');
    await queueDialog(host, join(host.dir, 'sort'));
    await page.getByRole('button', { name: '本机文件夹…' }).click();
    await expect.poll(() => page.getByTestId('scope-folder').innerText()).toBe(join(host.dir, 'sort'));
    await page.getByTestId('cls-start').click();
    await expect
      .poll(() => page.getByTestId('cls-message').innerText(), { timeout: 120_000 })
      .toContain('文件夹分类完成');
    // The judge picked 风景 for every picture: the results and the judgement say so.
    await expect.poll(() => page.getByTestId('cls-results').innerText()).toContain('风景');
    expect(await page.getByTestId('cls-qiv').innerText()).toContain('风景 90%');
    await shoot(page, 'classification-folder');
  });

  it('stops a library run while the hosted judge is answering', async () => {
    const { page, host } = session;
    const files = copyPictures(join(host.dir, 'lib'), PICTURES.slice(3, 6));
    await invoke(host, 'import_files', { sources: files, projectId: null });
    await cloud.script('/functions/v1/qiv-proxy', [{ hold: true }, { hold: true }, { hold: true }]);
    await openPanel(page);
    await page.locator('.cls-scopes').getByRole('button', { name: '素材库', exact: true }).click();
    await page.getByTestId('cls-start').click();
    await expect.poll(() => page.getByTestId('cls-stop').isEnabled()).toBe(true);
    await shoot(page, 'classification-running');
    await page.getByTestId('cls-stop').click();
    await cloud.ask('release');
    await expect.poll(() => page.getByTestId('cls-phase').getAttribute('data-phase')).toBe('stopped');
    await expect.poll(() => page.getByTestId('cls-start').isEnabled()).toBe(true);
  });

  it('runs over the data folder (its pictures registered in place) until done', async () => {
    const { page } = session;
    await openPanel(page);
    await page.getByTestId('scope-global').click();
    await page.getByTestId('cls-start').click();
    // Replies the stop test scripted to wait are let go as they come.
    await expect
      .poll(
        async () => {
          await cloud.ask('release');
          return page.getByTestId('cls-phase').getAttribute('data-phase');
        },
        { timeout: 90_000 },
      )
      .toMatch(/^(complete|error)$/);
    // The run was the data folder's own: the panel shows it, not "another run".
    expect(await page.getByTestId('cls-other-run').count()).toBe(0);
  });

  it('says before a run what happens to labels already there; 全部重新分类 asks first', async () => {
    const { page } = session;
    await openPanel(page);
    await page.getByTestId('scope-global').click();
    const note = page.getByTestId('cls-relabel-note');
    await expect.poll(() => note.innerText()).toContain('人工设置的标签不会改变');
    await shootBoth(page, 'classification-relabel-note');

    await page.getByTestId('scope-library').click();
    const again = page.getByTestId('cls-reclassify-all');
    await expect.poll(() => again.isEnabled()).toBe(true);
    await again.click();
    const ask = page.getByTestId('cls-reclassify-confirm');
    await ask.waitFor();
    await shootBoth(page, 'classification-reclassify-confirm');
    await ask.getByText('取消').click();
    await ask.waitFor({ state: 'detached' });
    // Nothing started: the library scope still has no run of its own (the data folder's is not shown).
    expect(await page.getByTestId('cls-not-run').count()).toBe(1);
    expect(await page.getByTestId('cls-phase').count()).toBe(0);
  });

  it('says a folder run found nothing outside its subfolders and runs again with them', async () => {
    const { page, host } = session;
    const nested = join(host.dir, 'nested');
    copyPictures(join(nested, '2024', '春'), PICTURES.slice(6, 8));
    await openPanel(page);
    await queueDialog(host, nested);
    await page.getByRole('button', { name: '本机文件夹…' }).click();
    await expect.poll(() => page.getByTestId('scope-folder').innerText()).toBe(nested);
    // The data folder's run before is not this folder's.
    await page.getByTestId('cls-not-run').waitFor();
    expect(await page.getByTestId('cls-results').count()).toBe(0);
    await page.getByTestId('cls-start').click();
    const nothing = page.getByTestId('cls-found-nothing');
    await expect.poll(() => nothing.innerText(), { timeout: 60_000 }).toContain('子文件夹里的图片不会被分类');
    await shootBoth(page, 'classification-folder-nothing');
    await nothing.getByTestId('cls-with-subfolders').click();
    await expect
      .poll(() => page.getByTestId('cls-message').innerText(), { timeout: 120_000 })
      .toContain('文件夹分类完成');
    expect(await page.getByTestId('cls-counts').innerText()).toMatch(/^已完成 2 \/ 2/);
  });
});
