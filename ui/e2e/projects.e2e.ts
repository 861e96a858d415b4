// The project list as a person drives it, in Chromium against the real back end: a project from a
// folder of real pictures, a blank one, renaming, refreshing after a picture was added, and both
// ways of deleting, with a preview that went stale in between.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ProjectDeleteImpact, ProjectSummary } from '../src/ipc/types';
import { dragOnto } from './drag';
import { invoke, queueDialog, shoot, shootBoth, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const session = useSession({
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('empty-projects').waitFor();
  },
});

const rows = () => session.page.getByTestId('project-row');
const row = (name: string) =>
  rows().filter({ has: session.page.getByTestId('project-name').getByText(name, { exact: true }) });
const projects = () => invoke<ProjectSummary[]>(session.host, 'list_projects');
const names = async () => (await projects()).map((p) => p.name).sort();
/** The texts of the notices shown now (each goes after a few seconds). */
const notices = () => session.page.getByTestId('notice-info').locator('span').allInnerTexts();

describe('projects', () => {
  it('makes a project from a folder of pictures and one blank, and renames one in place', async () => {
    const { page } = session;
    await shoot(page, 'projects-empty');
    const trip = join(session.host.dir, 'trip');
    copyPictures(trip, PICTURES.slice(0, 4));
    await queueDialog(session.host, trip);
    await page.getByTestId('new-folder-project').click();
    await expect.poll(notices, { timeout: 60_000 }).toContain('已创建项目「trip」：导入 4 个素材，项目共 4 个素材');
    await expect.poll(() => row('trip').getByTestId('project-members').innerText()).toBe('4 个素材');

    await page.getByTestId('new-blank-project').click();
    await page.getByTestId('blank-project-dialog').getByRole('button', { name: '创建' }).click();
    await row('未命名项目').waitFor();
    expect(await names()).toEqual(['trip', '未命名项目']);

    await row('未命名项目').getByTestId('project-name').dblclick();
    await page.getByTestId('project-name-input').fill('  草图  ');
    await page.getByTestId('project-name-input').press('Enter');
    await row('草图').waitFor();
    expect(await names()).toEqual(['trip', '草图']);
    await shoot(page, 'projects-list');
  });

  it('refreshes a folder project after a picture was copied in', async () => {
    copyPictures(join(session.host.dir, 'trip'), PICTURES.slice(4, 5));
    await row('trip').getByRole('button', { name: '更新' }).click();
    await expect.poll(notices, { timeout: 60_000 }).toContain('「trip」新增 1 个素材');
    await expect.poll(() => row('trip').getByTestId('project-members').innerText()).toBe('5 个素材');
  });

  it('says in words that a folder already has a project, and opens that one', async () => {
    const { page } = session;
    // A fresh window that has opened no canvas yet, whose styles come later.
    await page.reload();
    await page.getByTestId('tab-projects').click();
    await queueDialog(session.host, join(session.host.dir, 'trip'));
    await page.getByTestId('new-folder-project').click();
    const taken = page.getByTestId('folder-taken');
    await expect.poll(() => taken.locator('span').first().innerText()).toBe('这个文件夹已经有项目「trip」。');
    // Drawn as a notice: a row with its tinted background, not bare lines of text.
    expect(
      await taken.evaluate((e) => {
        const css = getComputedStyle(e);
        return [css.display, css.backgroundColor !== 'rgba(0, 0, 0, 0)'];
      }),
    ).toEqual(['flex', true]);
    await shootBoth(page, 'projects-folder-taken-notice');
    // The store's own words wait under the details.
    expect(await taken.locator('details pre').textContent()).toContain('UNIQUE');
    expect(await page.getByTestId('notice-error').count()).toBe(0);
    await shoot(page, 'projects-folder-taken');
    await taken.getByRole('button', { name: '打开该项目' }).click();
    await page.locator('.react-flow').waitFor();
    expect(await names()).toEqual(['trip', '草图']);
    await page.getByRole('button', { name: '← 项目' }).click();
    await page.getByTestId('projects-screen').waitFor();
  });

  it('puts a library picture into a project, whose canvas then takes it', async () => {
    const { page } = session;
    await page.getByTestId('tab-library').click();
    await page.getByTestId('asset-card').first().click();
    await page.getByTestId('detail-panel').getByTestId('add-to-project').selectOption({ label: '草图' });
    await expect.poll(notices).toContainEqual(expect.stringContaining('已将 1 个素材加入项目「草图」'));
    await page.getByTestId('tab-projects').click();
    await row('草图').getByRole('button', { name: '打开' }).click();
    const tiles = page.getByTestId('library-tile');
    await expect.poll(() => tiles.count()).toBe(1);
    await dragOnto(page, tiles.first(), page.locator('.react-flow__pane'));
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(1);
    await shoot(page, 'projects-picture-from-library');
    await page.getByRole('button', { name: '← 项目' }).click();
    await page.getByTestId('projects-screen').waitFor();
  });

  it('deletes a project and keeps its pictures', async () => {
    const before = await invoke<number>(session.host, 'count_assets', { projectId: null });
    await row('草图').getByRole('button', { name: '删除' }).click();
    const dialog = session.page.getByTestId('project-delete-dialog');
    await dialog.getByTestId('delete-impact').waitFor();
    await shoot(session.page, 'projects-delete-dialog');
    await dialog.getByTestId('confirm-project-delete').click();
    await expect.poll(notices).toContain('已删除项目「草图」，素材保留在素材库');
    expect(await names()).toEqual(['trip']);
    expect(await invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(before);
  });

  it('deletes a project with its own pictures, after a preview that went stale is shown again', async () => {
    const { page } = session;
    const [trip] = await projects();
    await row('trip').getByRole('button', { name: '删除' }).click();
    const dialog = page.getByTestId('project-delete-dialog');
    await dialog.getByTestId('delete-impact').waitFor();
    await dialog.getByText(/同时删除只属于此项目的 5 个素材/).click();
    // Another window adds a picture to the project while the preview is open.
    const [extra] = await invoke<{ id: string }[]>(session.host, 'import_files', {
      sources: copyPictures(join(session.host.dir, 'late'), PICTURES.slice(6, 7)),
      projectId: null,
    });
    await invoke(session.host, 'add_assets_to_project', { projectId: trip.id, assetIds: [extra.id] });
    await dialog.getByTestId('confirm-project-delete').click();
    await expect
      .poll(() => dialog.getByTestId('delete-error').innerText())
      .toBe('项目素材或文件已变化，请重新打开删除确认');
    // The new preview counts the picture that came in.
    await dialog.getByText(/同时删除只属于此项目的 6 个素材/).waitFor();
    const impact = await invoke<ProjectDeleteImpact>(session.host, 'project_delete_impact', { projectId: trip.id });
    await dialog.getByTestId('confirm-project-delete').click();
    await expect.poll(notices).toContain(`已删除项目「trip」及 ${impact.physical.exclusive_asset_count} 个素材`);
    await page.getByTestId('empty-projects').waitFor();
    expect(await invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(
      6 - impact.physical.exclusive_asset_count,
    );
  });
});
