// 分类 on this machine, in Chromium against the real back end: the local model pack installed
// from the panel (pinned files from a loopback HTTPS host, the stand-in llama-server as its
// server), a library run and a folder run with it, example pictures from a folder label's own
// pictures and from the program's file picker, and the vector model's install.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { startFakeModelHost, type FakeModelHost } from './fakeModelHost';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

let models: FakeModelHost;
const home = (fakes: string) => join(fakes, 'home');

const session = useSession({
  peers: async (fakes) => {
    models = await startFakeModelHost(join(fakes, 'model-host'));
    const chat = join(fakes, 'chat.json');
    const proposal = JSON.stringify({ description: '测试图片', tags: ['风景'] });
    writeFileSync(chat, JSON.stringify([{ content: proposal }]));
    mkdirSync(home(fakes));
    return {
      env: { HOME: home(fakes), QV_FAKE_LLAMA_CHAT: chat },
      args: ['--model-pins', models.pins],
      stop: () => models.stop(),
    };
  },
  seed: async (host) => {
    const fakes = join(models.pins, '../..');
    copyPictures(join(home(fakes), 'sort'), PICTURES.slice(0, 3));
    const lib = copyPictures(join(host.dir, 'lib'), PICTURES.slice(3, 5));
    await invoke(host, 'import_files', { sources: lib, projectId: null });
    // A folder of more pictures than one page of the picker holds.
    const many = join(home(fakes), 'many');
    mkdirSync(many);
    const one = join(many, 'm000.jpg');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48', '-frames:v', '1', one]);
    for (let i = 1; i < 130; i++) copyFileSync(one, join(many, `m${String(i).padStart(3, '0')}.jpg`));
  },
});

async function openPanel(page: Page): Promise<void> {
  await page.getByTestId('tab-classification').click();
  await page.getByTestId('cls-status').waitFor();
}

// The largest byte count the download bar showed, watched frame by frame from now on.
async function watchDownload(page: Page): Promise<() => Promise<{ done: number; total: number }>> {
  await page.evaluate(() => {
    const w = window as unknown as { __bar: { done: number; total: number } };
    w.__bar = { done: 0, total: 0 };
    const look = () => {
      const bar = document.querySelector<HTMLProgressElement>('[data-testid="cls-download"] progress');
      if (bar && bar.value > w.__bar.done) w.__bar = { done: bar.value, total: bar.max };
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  return () => page.evaluate(() => (window as unknown as { __bar: { done: number; total: number } }).__bar);
}

const label = (page: Page, name: string): Locator =>
  page.getByTestId('label').filter({ has: page.locator('.label-name', { hasText: new RegExp(`^${name}$`) }) });

describe('分类 on this machine', () => {
  it('installs the local model from the panel with byte progress, then classifies the library with it', async () => {
    const { page } = session;
    await openPanel(page);
    expect(await page.getByTestId('cls-cloud').locator('input').isChecked()).toBe(false);
    const bar = await watchDownload(page);
    await page.getByTestId('cls-install').click();
    await page.getByTestId('cls-download').waitFor();
    await shoot(page, 'classification-model-download');
    await expect.poll(() => page.getByTestId('cls-message').innerText(), { timeout: 60_000 }).toBe('本地模型已安装');
    await expect.poll(() => page.getByTestId('cls-install').count()).toBe(0);
    // The bar moved with the bytes, short of its end while it was shown.
    const seen = await bar();
    expect(seen.done).toBeGreaterThan(0);
    expect(seen.done).toBeLessThanOrEqual(seen.total);
    expect(models.asked).toEqual(expect.arrayContaining(['/d/model.gguf', '/d/mmproj.gguf', '/d/runtime.zip']));

    await page.getByTestId('cls-start').click();
    await expect
      .poll(() => page.getByTestId('cls-phase').getAttribute('data-phase'), { timeout: 90_000 })
      .toBe('complete');
    await expect.poll(() => page.getByTestId('cls-results').innerText()).toContain('风景');
    // The label the model proposed is in the library's list, counted on both pictures.
    await expect.poll(() => label(page, '风景').getByTestId('label-count').innerText()).toBe('2');
    await shoot(page, 'classification-local-run');
  });

  it("classifies a folder on disk with the local model and marks one of a label's pictures as a counter-example", async () => {
    const { page, host } = session;
    const root = join(models.pins, '../../home/sort');
    await openPanel(page);
    await queueDialog(host, root);
    await page.getByRole('button', { name: '本机文件夹…' }).click();
    await page.getByTestId('cls-start').click();
    await expect
      .poll(() => page.getByTestId('cls-message').innerText(), { timeout: 120_000 })
      .toContain('文件夹分类完成');
    const scenery = label(page, '风景');
    await expect.poll(() => scenery.getByTestId('label-count').innerText()).toBe('3');
    await scenery.getByRole('button', { name: '图片' }).click();
    const pictures = scenery.getByTestId('label-picture');
    await expect.poll(() => pictures.count()).toBe(3);
    const first = await pictures.first().getAttribute('data-path');
    expect(first?.startsWith(`${root}/`)).toBe(true);
    // Nothing chosen: nothing to mark.
    expect(await scenery.getByRole('button', { name: '设为反例' }).isEnabled()).toBe(false);
    await pictures.first().click();
    await shoot(page, 'classification-folder-pictures');
    await scenery.getByRole('button', { name: '设为反例' }).click();
    await scenery.getByTestId('label-has-examples').waitFor();
    const view = await invoke<{ record: { labels: { name: string; has_examples: boolean }[] } }>(
      host,
      'folder_classification_view',
      { path: root },
    );
    expect(view.record.labels.find((l) => l.name === '风景')?.has_examples).toBe(true);
  });

  it('takes example pictures from the file picker, 120 a page; a refused choice stays chosen', async () => {
    const { page } = session;
    await openPanel(page);
    await page.locator('.cls-scopes').getByRole('button', { name: '素材库', exact: true }).click();
    const scenery = label(page, '风景');
    await scenery.getByRole('button', { name: '示例…' }).click();
    const picker = page.getByTestId('file-picker');
    await expect.poll(() => picker.getByTestId('picker-path').innerText()).toBe(join(models.pins, '../../home'));
    await picker.locator('[data-testid="picker-folder"]', { hasText: 'many' }).dblclick();
    await expect.poll(() => picker.getByTestId('picker-shown').innerText()).toBe('120 / 130');
    await picker.getByRole('button', { name: /^更多/ }).click();
    await expect.poll(() => picker.getByTestId('picker-shown').innerText()).toBe('130 / 130');
    expect(await picker.getByRole('button', { name: /^更多/ }).count()).toBe(0);
    const files = picker.getByTestId('picker-file');
    for (let i = 0; i < 101; i++) await files.nth(i).click();
    await picker.getByRole('button', { name: '设为示例' }).click();
    await expect.poll(() => picker.getByTestId('picker-error').innerText()).toBe('请选择 1–100 张示例素材');
    expect(await picker.getByText('已选 101 个文件').count()).toBe(1);
    await shoot(page, 'file-picker');
    // Backspace goes up; Esc closes without marking anything.
    await picker.getByTestId('picker-grid').press('Backspace');
    await expect.poll(() => picker.getByTestId('picker-path').innerText()).toBe(join(models.pins, '../../home'));
    await page.keyboard.press('Escape');
    await expect.poll(() => picker.count()).toBe(0);

    await scenery.getByRole('button', { name: '示例…' }).click();
    await picker.locator('[data-testid="picker-folder"]', { hasText: 'many' }).dblclick();
    await files.nth(0).click();
    await files.nth(5).click();
    await picker.getByRole('button', { name: '设为示例' }).click();
    await expect.poll(() => picker.count()).toBe(0);
    await scenery.getByTestId('label-has-examples').waitFor();
  });

  it('installs the vector model with byte progress and removes it again', async () => {
    const { page } = session;
    await openPanel(page);
    const bar = await watchDownload(page);
    await page.getByTestId('vector-install').click();
    await page.getByTestId('cls-download').waitFor();
    await shoot(page, 'classification-vector-download');
    await expect.poll(() => page.getByText('向量模型：已安装').count(), { timeout: 60_000 }).toBe(1);
    expect((await bar()).done).toBeGreaterThan(0);
    await page.getByRole('button', { name: '卸载向量模型' }).click();
    await expect.poll(() => page.getByText('向量模型：未安装').count()).toBe(1);
  });
});
