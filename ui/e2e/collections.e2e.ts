// 集合树 in the library sidebar, in Chromium against the real back end: collections made at the
// top and below another, a refused name kept in its box, a collection dragged under another and a
// move into its own child refused, cards dragged in and out of a collection, and a delete.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Asset, CanvasSnapshot, FolderRecord, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const session = useSession({
  seed: async (host) => {
    const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 2));
    await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
  },
});

const node = (name: string) => session.page.getByTestId('side-collection').filter({ hasText: name });
const stored = () => invoke<FolderRecord[]>(session.host, 'list_collections');
const byName = async (name: string) => (await stored()).find((c) => c.name === name)!;

async function create(name: string, under?: string) {
  const { page } = session;
  if (under) {
    // A row's buttons show while the pointer is on it.
    await node(under).hover();
    await page.getByRole('button', { name: `在 ${under} 下新建集合` }).click();
  } else await page.getByRole('button', { name: '新建收藏集', exact: true }).click();
  await page.getByRole('dialog').getByLabel('集合名称').fill(name);
  await page.keyboard.press('Enter');
  await node(name).waitFor();
}

describe('collection tree', () => {
  it('makes collections at the top and below another, and keeps a refused name', async () => {
    const { page } = session;
    await create('人物');
    await create('男性', '人物');
    await create('风景');
    expect((await byName('男性')).parent_id).toBe((await byName('人物')).id);
    expect(await node('男性').getAttribute('data-depth')).toBe('1');

    await node('风景').hover();
    await page.getByRole('button', { name: '重命名集合 风景' }).click();
    const long = '长'.repeat(101);
    await page.getByRole('dialog').getByLabel('集合名称').fill(long);
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await expect.poll(() => page.getByTestId('collection-error').innerText()).toBe('集合名称须为 1–100 个字符');
    expect(await page.getByRole('dialog').getByLabel('集合名称').inputValue()).toBe(long);
    await page.getByRole('dialog').getByLabel('集合名称').fill('山川');
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await node('山川').waitFor();
  });

  it('moves a collection under another and refuses a move into its own child', async () => {
    const { page } = session;
    await node('山川').dragTo(node('人物').locator('.side-label'));
    await expect.poll(async () => (await byName('山川')).parent_id).toBe((await byName('人物')).id);
    await expect.poll(() => node('山川').getAttribute('data-depth')).toBe('1');

    await node('人物').dragTo(node('男性').locator('.side-label'));
    await expect
      .poll(() => page.getByTestId('notice-error').locator('span').allInnerTexts())
      .toContain('集合不能放入自身或其子集合');
    expect((await byName('人物')).parent_id).toBeNull();

    // Back to the top through the heading.
    await node('山川').dragTo(page.getByTestId('collection-tree').locator('.side-head'));
    await expect.poll(async () => (await byName('山川')).parent_id).toBeNull();
    await shoot(page, 'collections-tree');
  });

  it('takes cards in and out of a collection, and deletes one', async () => {
    const { page } = session;
    const cards = page.getByTestId('asset-card');
    await cards.first().dragTo(node('山川').locator('.side-label'));
    await expect.poll(() => node('山川').locator('.side-count').innerText()).toBe('1');
    await node('山川').locator('.side-label').click();
    await expect.poll(() => cards.count()).toBe(1);
    await cards.first().dragTo(page.getByTestId('collection-out'));
    await expect.poll(() => cards.count()).toBe(0);
    const left = await invoke<Asset[]>(session.host, 'list_assets_by_collection', {
      collectionId: (await byName('山川')).id,
      projectId: null,
    });
    expect(left).toEqual([]);

    await node('男性').hover();
    await page.getByRole('button', { name: '删除集合 男性' }).click();
    await page.getByTestId('collection-delete').getByRole('button', { name: '删除' }).click();
    await expect.poll(async () => (await stored()).map((c) => c.name).sort()).toEqual(['人物', '山川'].sort());
  });

  it('offers the collections on the canvas material panel, whose pictures drag onto the canvas', async () => {
    const { page } = session;
    const [asset] = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId: null,
      limit: 5,
      offset: 0,
    });
    await invoke(session.host, 'set_collection_members', {
      id: (await byName('人物')).id,
      assetIds: [asset.id],
      added: true,
    });
    const made = await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name: '素材画布' });
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: '素材画布' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    await page.getByTestId('materials-toggle').click();
    const panel = page.getByTestId('material-panel');
    await panel.getByTestId('material-collection').filter({ hasText: '人物' }).click();
    await expect.poll(() => panel.getByTestId('material-tile').count()).toBe(1);
    await shoot(page, 'material-panel');
    await dragOnto(page, panel.getByTestId('material-tile').first(), page.locator('.react-flow__pane'));
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(1);
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId: made.project.id });
    expect(snap.nodes.filter((n) => n.kind === 'asset').map((n) => n.assetId)).toEqual([asset.id]);
  });
});
