// Every project's pictures at once and the generation groups of the library's cards, in Chromium
// against the real back end: the overview's sections, its filter and its reload on a change; the
// group badges of generated cards and the selection of a whole group.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/extra';
import type { Asset } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

// Six pictures with different bytes, so that the library keeps each.
const SIX = PICTURES.filter(
  (p, i, all) =>
    all.findIndex(
      (q) =>
        createHash('sha256').update(readFileSync(q)).digest('hex') ===
        createHash('sha256').update(readFileSync(p)).digest('hex'),
    ) === i,
).slice(0, 6);

let assets: Asset[] = [];
const ids: Record<string, string> = {};
const sql = (host: { libraryRoot: string }, text: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(host.libraryRoot, 'library.db'), text]);

const session = useSession({
  seed: async (host) => {
    const files = copyPictures(join(host.dir, 'pics'), SIX);
    assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
    for (const name of ['海报', '封面']) {
      ids[name] = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name })).project.id;
    }
    const [a, b] = assets;
    await invoke(host, 'add_assets_to_project', { projectId: ids['海报'], assetIds: [a.id, b.id] });
    await invoke(host, 'add_assets_to_project', { projectId: ids['封面'], assetIds: [b.id] });
    // Two sessions of one conversation: the grid shows one card per session, the group holds all three.
    const [, , , d, e, f] = assets;
    sql(
      host,
      `UPDATE assets SET generation_session_id = 's1' WHERE id IN ('${d.id}', '${e.id}');` +
        `UPDATE assets SET generation_session_id = 's2' WHERE id = '${f.id}';` +
        `INSERT INTO generation_conversations(session_id, conversation_id) VALUES ('s1', 'c1'), ('s2', 'c1');`,
    );
  },
});

describe('the project overview', () => {
  it('shows each project’s pictures, then those in none, and the library’s size', async () => {
    const { page } = session;
    const [a, b] = assets;
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('open-overview').click();
    const dialog = page.getByTestId('project-overview');
    const sections = () =>
      dialog.getByTestId('overview-section').evaluateAll((hs) => hs.map((h) => h.textContent ?? ''));
    // The projects as the project list orders them (newest first).
    await expect.poll(sections).toEqual(['封面1 张', '海报2 张', '未加入项目4 张']);
    await expect.poll(() => dialog.getByTestId('overview-total').innerText()).toBe('素材库共 6 张，当前显示 6 张');
    const titles = await dialog
      .getByTestId('overview-card')
      .evaluateAll((cs) => cs.map((c) => c.getAttribute('title')));
    // 海报 holds both, 封面 the second; each picture in every project it belongs to.
    expect(new Set(titles.slice(0, 2))).toEqual(new Set([a.name, b.name]));
    expect(titles[2]).toBe(b.name);
    await shoot(page, 'project-overview');

    // A filter: the source that applies is named, and so are the fields left unused.
    await dialog.getByLabel('搜索').fill(a.name);
    await dialog.getByLabel('颜色').selectOption('red');
    await expect.poll(() => dialog.getByTestId('overview-source').innerText()).toBe('按搜索（未使用：颜色）');
    await expect.poll(sections).toEqual(['封面0 张', '海报1 张', '未加入项目0 张']);
    await expect.poll(() => dialog.getByTestId('overview-total').innerText()).toBe('素材库共 6 张，当前显示 1 张');
    await dialog.getByLabel('搜索').fill('');
    await dialog.getByLabel('颜色').selectOption('');

    // A change elsewhere reloads the overview.
    await invoke(session.host, 'add_assets_to_project', { projectId: ids['封面'], assetIds: [assets[2].id] });
    await expect.poll(sections).toEqual(['封面2 张', '海报2 张', '未加入项目3 张']);
    await dialog.getByRole('button', { name: '关闭' }).click();
  });
});

describe('generation groups', () => {
  it('puts the group’s size on each generated card and selects the whole group', async () => {
    const { page } = session;
    const [, , , d, e, f] = assets;
    await page.getByRole('button', { name: '素材库' }).click();
    const badges = page.getByTestId('group-badge');
    await expect.poll(() => badges.count()).toBe(2);
    expect(await badges.allInnerTexts()).toEqual(['3', '3']);
    // The session's newest picture stands for it in the grid.
    const shown = await page
      .locator('[data-testid="asset-card"]:has([data-testid="group-badge"])')
      .evaluateAll((cs) => cs.map((c) => c.getAttribute('data-asset-id')));
    expect(shown).toContain(f.id);
    expect(shown.some((id) => id === d.id || id === e.id)).toBe(true);

    await badges.first().click();
    await expect.poll(() => page.locator('[data-testid="asset-card"][aria-selected="true"]').count()).toBe(2);
    await shoot(page, 'generation-groups');
  });
});

describe('captioned pictures', () => {
  it('marks the captioned cards 已反推 and narrows the grid to the others with 未反推', async () => {
    const { page } = session;
    const [a] = assets;
    const payload = JSON.stringify({
      schema_version: 1,
      text: '雪山',
      sections: [{ id: 's1', title: '主体', body: '雪山' }],
    });
    sql(
      session.host,
      `INSERT INTO analyses(id, asset_id, kind, payload, provider, created_at) VALUES ('cap-a', '${a.id}', 'caption', ` +
        `'${payload}', 'codex', ${Math.floor(Date.now() / 1000)})`,
    );
    await page.reload();
    const card = page.locator(`[data-testid="asset-card"][data-asset-id="${a.id}"]`);
    await card.getByTestId('captioned-mark').waitFor();
    expect(await page.getByTestId('captioned-mark').count()).toBe(1);
    const all = await page.getByTestId('asset-card').count();

    await page.getByTestId('filter-uncaptioned').click();
    await expect.poll(() => page.getByTestId('asset-card').count()).toBe(all - 1);
    expect(await card.count()).toBe(0);
    await shoot(page, 'uncaptioned-filter');
    // A picture described meanwhile leaves the filtered grid once the change is announced.
    const b = assets[1];
    sql(
      session.host,
      `INSERT INTO analyses(id, asset_id, kind, payload, provider, created_at) VALUES ('cap-b', '${b.id}', 'caption', ` +
        `'${payload}', 'codex', ${Math.floor(Date.now() / 1000)})`,
    );
    await invoke(session.host, 'update_caption_sections', { id: 'cap-b', sections: [{ title: '主体', body: '湖' }] });
    await expect.poll(() => page.getByTestId('asset-card').count()).toBe(all - 2);
    await page.getByTestId('filter-uncaptioned').click();
    await expect.poll(() => page.getByTestId('captioned-mark').count()).toBe(2);
  });
});
