// 本机文件, 外部引用 and 恢复 as a person uses them, in Chromium against the real back end on
// real folders: Debian's wallpapers and an ffmpeg clip in a folder outside the library.
import { copyFileSync, existsSync, mkdirSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { closeSession, invoke, openSession, queueDialog, shoot, shootBoth, useSession } from './harness';
import { copyPictures, makeClip, PICTURES } from './pictures';

let projectId = '';
let disk = '';

const session = useSession({
  seed: async (host) => {
    disk = join(host.dir, 'disk');
    copyPictures(disk, PICTURES.slice(0, 4));
    copyPictures(join(disk, 'sub'), PICTURES.slice(4, 5));
    makeClip(join(disk, 'clip.mp4'));
    await invoke(host, 'file_workspace_place', { path: disk, added: true });
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: 'board' });
    projectId = made.project.id;
  },
});

async function openDisk(page: Page): Promise<void> {
  await page.getByTestId('tab-files').click();
  await page.getByTestId('files-places').getByRole('button', { name: 'disk', exact: true }).click();
  await expect.poll(() => page.getByTestId('files-path').innerText()).toBe(disk);
}

const tiles = (page: Page) => page.getByTestId('file-tile');
const tileNamed = (page: Page, name: string) => page.locator(`[data-testid="file-tile"][title="${name}"]`);
const diskNames = () => readdirSync(disk).sort();

describe('本机文件', () => {
  it('lists a folder with previews, walks it by keyboard and opens pictures and videos in the viewer', async () => {
    const { page } = session;
    await openDisk(page);
    await expect.poll(() => tiles(page).count()).toBe(5);
    expect(await page.getByTestId('file-folder').count()).toBe(1);
    // Every tile in view gets its preview.
    await expect.poll(() => page.locator('[data-testid="file-tile"] img').count(), { timeout: 60_000 }).toBe(5);
    await shoot(page, 'files');

    // Folders first: the cursor starts on "sub"; Enter opens it and Backspace goes back up.
    await page.getByTestId('file-grid').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByTestId('files-path').innerText()).toBe(join(disk, 'sub'));
    await expect.poll(() => tiles(page).count()).toBe(1);
    await page.getByTestId('file-grid').focus();
    await page.keyboard.press('Backspace');
    await expect.poll(() => page.getByTestId('files-path').innerText()).toBe(disk);

    // A picture opens large, the arrow steps on, Esc closes.
    const name = diskNames().find((n) => /\.(png|jpg)$/.test(n))!;
    const first = tileNamed(page, name);
    await first.dblclick();
    const viewer = page.getByTestId('file-viewer');
    await expect
      .poll(() =>
        viewer
          .locator('img')
          .evaluate((i) => (i as HTMLImageElement).naturalWidth)
          .catch(() => 0),
      )
      .toBeGreaterThan(0);
    expect(await viewer.innerText()).toContain(name);
    await shoot(page, 'files-viewer');
    await page.keyboard.press('Escape');
    await expect.poll(() => viewer.count()).toBe(0);

    const clip = tileNamed(page, 'clip.mp4');
    await clip.dblclick();
    await expect.poll(() => viewer.locator('video').count()).toBe(1);
    await page.keyboard.press('Escape');
  });

  it('copies into the inbox, renames (a refused name keeps the edit) and deletes after asking', async () => {
    const { page, host } = session;
    await openDisk(page);
    const names = diskNames().filter((n) => n.endsWith('.jpg') || n.endsWith('.png'));
    const target = names[0];

    await tileNamed(page, target).click({ button: 'right' });
    const menu = page.getByTestId('file-menu');
    await menu.getByRole('menuitem', { name: '复制到收集箱' }).click();
    await expect.poll(() => readdirSync(join(host.dir, 'files', '收集箱')).length).toBe(1);
    // The file stays where it is.
    expect(existsSync(join(disk, target))).toBe(true);

    // F2 renames (another file: a copied one belongs to the library now); an unusable name is
    // refused and the dialog keeps what was typed.
    const other = names[1];
    await tileNamed(page, other).click();
    await page.keyboard.press('F2');
    const dialog = page.getByTestId('rename-dialog');
    await dialog.locator('input').fill('   ');
    await dialog.getByRole('button', { name: '重命名' }).click();
    await expect.poll(() => dialog.getByTestId('rename-error').innerText()).toContain('文件名称不能为空');
    expect(await dialog.locator('input').inputValue()).toBe('   ');
    await dialog.locator('input').fill('  改名后的图片  ');
    await dialog.getByRole('button', { name: '重命名' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    const ext = other.slice(other.lastIndexOf('.'));
    await expect.poll(() => diskNames()).toContain(`改名后的图片${ext}`);
    expect(diskNames()).not.toContain(other);
    await expect.poll(() => tileNamed(page, `改名后的图片${ext}`).count()).toBe(1);

    // Delete asks first; Esc leaves the file.
    await tileNamed(page, `改名后的图片${ext}`).click();
    await page.keyboard.press('Delete');
    await page.getByTestId('delete-files-dialog').waitFor();
    await page.keyboard.press('Escape');
    expect(diskNames()).toContain(`改名后的图片${ext}`);
    await page.keyboard.press('Delete');
    await page.getByTestId('delete-files-confirm').click();
    await expect.poll(() => diskNames()).not.toContain(`改名后的图片${ext}`);
    await expect.poll(() => tileNamed(page, `改名后的图片${ext}`).count()).toBe(0);
  });

  it('uses a file dragged onto a canvas in place, and resolves its change and move in 外部引用', async () => {
    const { page, host } = session;
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: 'board' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    await page.getByTestId('files-toggle').click();
    const side = page.locator('.files-side');
    await side.getByTestId('files-places').getByRole('button', { name: 'disk', exact: true }).click();
    await expect.poll(() => side.getByTestId('file-tile').count()).toBeGreaterThan(2);
    // A file no earlier test registered.
    const pictures = diskNames().filter((n) => /\.(png|jpg)$/.test(n));
    const name = pictures[pictures.length - 1];
    await dragOnto(
      page,
      side.locator(`[data-testid="file-tile"][title="${name}"]`),
      page.locator('.react-flow__pane'),
      {
        x: -150,
        y: 0,
      },
    );
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(1);
    const snap = await invoke<CanvasSnapshot>(host, 'project_canvas_get', { projectId });
    expect(snap.nodes.filter((n) => n.kind === 'asset')).toHaveLength(1);

    await side.getByTestId('references-tab').click();
    const row = side.getByTestId('reference');
    await expect.poll(() => row.getAttribute('data-status')).toBe('available');
    await shoot(page, 'references');

    // The file changes on disk: the list says so, and a relocation to another picture is refused.
    copyFileSync(join(disk, pictures[0]), join(disk, name));
    await expect
      .poll(async () => {
        await side.getByRole('button', { name: '文件', exact: true }).click();
        await side.getByTestId('references-tab').click();
        return row.getAttribute('data-status');
      })
      .toBe('changed');
    // Registering the changed file again is refused with a way to the list.
    await side.getByRole('button', { name: '文件', exact: true }).click();
    await side.locator(`[data-testid="file-tile"][title="${name}"]`).click({ button: 'right' });
    await expect
      .poll(() => side.getByTestId('files-refusal').innerText())
      .toContain('原图片内容已变化，请在「外部引用」中确认更新后再使用');
    await page.mouse.click(5, 5);
    await side.getByRole('button', { name: '打开外部引用' }).click();
    await expect.poll(() => row.getAttribute('data-status')).toBe('changed');
    await queueDialog(host, join(disk, pictures[2]));
    await row.getByRole('button', { name: '重新定位…' }).click();
    await expect
      .poll(() => row.getByTestId('reference-error').innerText())
      .toContain('图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」');

    // 更新引用 names what goes, then accepts the new content.
    await row.getByTestId('reference-update').click();
    const confirm = page.getByTestId('reference-update-dialog');
    expect(await confirm.innerText()).toContain('分析记录');
    await confirm.getByTestId('reference-update-confirm').click();
    await expect.poll(() => row.getAttribute('data-status')).toBe('available');

    // Moved away it is missing; pointed at its new place it is available again.
    mkdirSync(join(host.dir, 'moved'));
    renameSync(join(disk, name), join(host.dir, 'moved', name));
    await side.getByRole('button', { name: '文件', exact: true }).click();
    await side.getByTestId('references-tab').click();
    await expect.poll(() => row.getAttribute('data-status')).toBe('missing');
    await queueDialog(host, join(host.dir, 'moved', name));
    await row.getByRole('button', { name: '重新定位…' }).click();
    await expect.poll(() => row.getAttribute('data-status')).toBe('available');
    await page.getByTestId('files-toggle').click();
  });

  it('asks for a data folder when its folder was removed, and goes on with the picked one', async () => {
    const { page, host } = session;
    rmSync(join(host.dir, 'files'), { recursive: true, force: true });
    const [fresh] = copyPictures(join(host.dir, 'fresh'), PICTURES.slice(6, 7));
    const name = 'fresh-picture.png';
    copyFileSync(fresh, join(disk, name));
    await openDisk(page);
    await page.getByRole('button', { name: '刷新' }).click();
    const newRoot = join(host.dir, 'files-new');
    mkdirSync(newRoot);
    await queueDialog(host, newRoot);
    await tileNamed(page, name).click({ button: 'right' });
    await page.getByTestId('file-menu').getByRole('menuitem', { name: '复制到收集箱' }).click();
    await expect.poll(() => existsSync(join(newRoot, '收集箱')) && readdirSync(join(newRoot, '收集箱')).length).toBe(1);
    const status = await invoke<{ config: { root: string } }>(host, 'file_workspace_status');
    expect(status.config.root).toBe(newRoot);
    // No notice shows the marker text.
    expect(await page.locator('body').innerText()).not.toContain('FILE_ROOT_REQUIRED');
  });
});

describe('恢复', () => {
  it('restores into a second library the records the first wrote next to its pictures', async () => {
    const { host } = session;
    // The copy made by the test above lies in the inbox of the data folder.
    const inbox = join(host.dir, 'files-new', '收集箱');
    const save = () => invoke<{ total: number; pending: number }>(host, 'file_workspace_save_records', { root: inbox });
    // The copy's record is written once its file is in place: wait for it.
    await expect.poll(async () => (await save()).total).toBeGreaterThan(0);
    await expect.poll(async () => (await save()).pending).toBe(0);
    const second = await openSession({
      seed: async (h) => {
        await invoke(h, 'file_workspace_place', { path: join(host.dir, 'files-new'), added: true });
      },
    });
    try {
      const page = second.page;
      await page.getByTestId('tab-files').click();
      await page.getByTestId('files-places').getByRole('button', { name: 'files-new', exact: true }).click();
      await page.getByTestId('file-folder').first().click({ button: 'right' });
      await page.getByTestId('file-menu').getByRole('menuitem', { name: '从随图资料恢复…' }).click();
      const dialog = page.getByTestId('restore-dialog');
      await dialog.getByTestId('restore-items').waitFor();
      expect(await dialog.innerText()).toContain('恢复图片描述、生成参数、标签与提示词');
      await shoot(page, 'restore');
      await dialog.getByTestId('restore-apply').click();
      await expect.poll(() => dialog.getByTestId('restore-done').innerText()).toMatch(/已恢复 [1-9]\d* 项/);
      // The restored pictures are not copied anywhere: the dialog says so and opens their folder.
      expect(await dialog.getByTestId('restore-where').innerText()).toContain('「全部素材」里不会列出它们');
      await shootBoth(page, 'restore-done');
      await dialog.getByTestId('restore-open').click();
      await expect.poll(() => dialog.count()).toBe(0);
      await expect.poll(() => page.getByTestId('files-path').innerText()).toBe(inbox);
      expect(await page.getByTestId('file-tile').count()).toBeGreaterThan(0);
    } finally {
      await closeSession(second);
    }
  });
});
