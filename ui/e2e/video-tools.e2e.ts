// 视频工具 against the real back end: a trim saved as a new asset and one that replaces the file
// after a confirmation, and the poster a video without a thumbnail gets.
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';

let clip: Asset;

function makeVideo(path: string, seconds: number): string {
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-f',
    'lavfi',
    '-i',
    `testsrc=size=320x180:rate=25:duration=${seconds}`,
    '-pix_fmt',
    'yuv420p',
    path,
  ]);
  return path;
}

const probe = (path: string) =>
  Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], {
      encoding: 'utf8',
    }),
  );

const session = useSession({
  seed: async (host) => {
    const made = await invoke<Asset[]>(host, 'import_files', {
      sources: [makeVideo(join(host.dir, 'clip.mp4'), 4)],
      projectId: null,
    });
    clip = made[0];
  },
});

const assets = () => invoke<Asset[]>(session.host, 'list_assets', {});

async function openDetail(page: Page, name: string) {
  if (await page.getByTestId('detail-panel').count()) await page.getByRole('button', { name: '关闭详情' }).click();
  await page
    .getByTestId('asset-card')
    .and(page.getByLabel(name, { exact: true }))
    .click();
  await page.getByTestId('detail-panel').waitFor();
}

describe('视频工具', () => {
  it('trims a part into a new "-裁剪" asset, and replaces the file only after confirming', async () => {
    const { page } = session;
    await openDetail(page, clip.name);
    await page.getByTestId('detail-panel').getByRole('button', { name: '裁剪', exact: true }).click();
    const dialog = page.getByTestId('trim-dialog');
    await dialog.waitFor();
    await expect.poll(() => dialog.getByTestId('trim-out').innerText()).toBe('出点 0:04.00');
    // The whole video is no trim.
    expect(await dialog.getByRole('button', { name: '保存为新视频' }).isDisabled()).toBe(true);

    // In point by keyboard (Shift: whole seconds), out point by dragging its handle.
    await dialog.getByRole('slider', { name: '入点' }).focus();
    await page.keyboard.press('Shift+ArrowRight');
    const track = (await dialog.getByTestId('trim-track').boundingBox())!;
    const out = (await dialog.getByRole('slider', { name: '出点' }).boundingBox())!;
    await page.mouse.move(out.x + out.width / 2, out.y + out.height / 2);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width * 0.75, out.y + out.height / 2, { steps: 5 });
    await page.mouse.up();
    expect(await dialog.getByTestId('trim-in').innerText()).toBe('入点 0:01.00');
    expect(await dialog.getByTestId('trim-out').innerText()).toBe('出点 0:03.00');
    await shoot(page, 'video-trim');

    await dialog.getByRole('button', { name: '保存为新视频' }).click();
    await dialog.waitFor({ state: 'detached' });
    const made = (await assets()).find((a) => a.name === `${clip.name}-裁剪`);
    expect(made).toBeDefined();
    expect(probe(made!.store_path!)).toBeCloseTo(2, 0);
    // The source is untouched and the new asset is shown.
    expect(probe(clip.store_path!)).toBeCloseTo(4, 1);
    await expect.poll(() => page.getByTestId('detail-name').innerText()).toBe(`${clip.name}-裁剪`);

    // Overwriting asks first; going back changes nothing.
    await openDetail(page, clip.name);
    await page.getByTestId('detail-panel').getByRole('button', { name: '裁剪', exact: true }).click();
    await dialog.getByRole('slider', { name: '出点' }).focus();
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await dialog.getByRole('button', { name: '覆盖原视频' }).click();
    await dialog.getByRole('alert').filter({ hasText: '确定覆盖吗' }).waitFor();
    await dialog.getByRole('button', { name: '返回' }).click();
    expect(probe(clip.store_path!)).toBeCloseTo(4, 1);
    await dialog.getByRole('button', { name: '覆盖原视频' }).click();
    await dialog.getByRole('button', { name: '确认覆盖' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(probe(clip.store_path!)).toBeCloseTo(2, 0);
    const after = (await assets()).find((a) => a.id === clip.id)!;
    expect(after.duration).toBeCloseTo(2, 0);
    expect((await assets()).length).toBe(2);
  });

  it('shows the progress while a trim runs and stays open until it ends', async () => {
    const { page } = session;
    // Hold the first trim's reply back so that the progress can be seen.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route('**/invoke/trim_video', async (route) => {
      await held;
      await route.continue();
    });
    await openDetail(page, `${clip.name}-裁剪`);
    await page.getByTestId('detail-panel').getByRole('button', { name: '裁剪', exact: true }).click();
    const dialog = page.getByTestId('trim-dialog');
    await dialog.getByRole('slider', { name: '入点' }).focus();
    await page.keyboard.press('ArrowRight');
    await dialog.getByRole('button', { name: '保存为新视频' }).click();
    await dialog.getByTestId('trim-progress').waitFor();
    expect(await dialog.getByRole('button', { name: '取消' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await shoot(page, 'video-trim-running');
    expect(await dialog.isVisible()).toBe(true);
    release();
    await dialog.waitFor({ state: 'detached' });
    await page.unroute('**/invoke/trim_video');
    expect((await assets()).some((a) => a.name === `${clip.name}-裁剪-裁剪`)).toBe(true);
  });

  it('makes a poster for a video whose thumbnail is gone', async () => {
    const { page } = session;
    const now = (await assets()).find((a) => a.id === clip.id)!;
    expect(now.thumb_path).toBeTruthy();
    rmSync(now.thumb_path!);
    await page.reload();
    await page.getByTestId('library-screen').waitFor();
    await openDetail(page, clip.name);
    const img = page.getByTestId('detail-panel').locator('.detail-preview img');
    await expect
      .poll(() => img.evaluate((i) => (i as HTMLImageElement).naturalWidth).catch(() => 0), { timeout: 60_000 })
      .toBeGreaterThan(0);
    const again = (await assets()).find((a) => a.id === clip.id)!;
    expect(again.thumb_path && existsSync(again.thumb_path)).toBe(true);
    await shoot(page, 'video-poster');
  });
});
