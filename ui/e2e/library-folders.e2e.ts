// More of the library as a person drives it, in Chromium against the real back end: a folder
// import that counts, can be cancelled, shows cards as they land and tells duplicates from
// failures; a bare format word in the search box; a picture sent onto a project's canvas; and a
// folder carried over from another version, whose row has no kind.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

// Two of them hold the same bytes: the library keeps one.
const DISTINCT = new Set(PICTURES.map((p) => createHash('sha256').update(readFileSync(p)).digest('hex'))).size;

const session = useSession();

const summary = () => session.page.getByTestId('import-summary').innerText();
const shown = async () => parseInt(await session.page.getByTestId('shown-count').innerText(), 10);
const count = () => invoke<number>(session.host, 'count_assets', { projectId: null });

/** Answers each import batch a little late, so that a batch in between can be watched. */
const slowBatches = async (route: Route) => {
  const answer = await route.fetch();
  await new Promise((resolve) => setTimeout(resolve, 400));
  await route.fulfill({ response: answer });
};

/** Everything the import bar says while an import runs, with the count of cards at that moment. */
async function watchImport() {
  await session.page.evaluate(() => {
    const seen: { progress: string | null; cards: number }[] = [];
    (window as unknown as { __seen: typeof seen }).__seen = seen;
    new MutationObserver(() => {
      const progress = document.querySelector('[data-testid="import-count"]')?.textContent ?? null;
      // The grid keeps only the cards in view in the page; the count says how many it holds.
      const cards = parseInt(document.querySelector('[data-testid="shown-count"]')?.textContent ?? '0', 10);
      const last = seen[seen.length - 1];
      if (!last || last.progress !== progress || last.cards !== cards) seen.push({ progress, cards });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () =>
    session.page.evaluate(() => (window as unknown as { __seen: { progress: string | null; cards: number }[] }).__seen);
}

describe('folder import', () => {
  // Every picture, and one file that only looks like one.
  const folder = () => join(session.host.dir, 'shoot');
  const TOTAL = PICTURES.length + 1;

  it('counts, and stops between batches when cancelled', async () => {
    const { page } = session;
    copyPictures(folder(), PICTURES);
    writeFileSync(join(folder(), 'broken.png'), 'not a picture');
    await page.route('**/invoke/import_files', slowBatches);
    await queueDialog(session.host, folder());
    await page.getByTestId('empty-library').getByRole('button', { name: '导入文件夹' }).click();
    const bar = page.getByTestId('import-progress');
    await expect
      .poll(() => bar.getByTestId('import-count').innerText(), { timeout: 60_000 })
      .toBe(`正在导入 8 / ${TOTAL}`);
    await shoot(page, 'library-folder-import-running');
    await bar.getByRole('button', { name: '取消' }).click();
    await expect.poll(summary, { timeout: 60_000 }).toMatch(/^已取消：/);
    await page.unroute('**/invoke/import_files', slowBatches);
    const stored = await count();
    // At most the batch on its way when cancel was pressed came in after it.
    expect(stored).toBeGreaterThanOrEqual(8);
    expect(stored).toBeLessThan(DISTINCT);
    const text = await summary();
    const [, added, left] = /^已取消：已导入 (\d+) 个.*，(\d+) 个未处理$/.exec(text) ?? [];
    expect(Number(added)).toBe(stored);
    expect(Number(left)).toBeGreaterThan(0);
    await page.getByRole('button', { name: '关闭导入结果' }).click();
  });

  it('takes the rest batch by batch, showing cards as they land, and tells duplicates from failures', async () => {
    const { page } = session;
    const before = await count();
    // Assets are stamped in whole seconds: the cancelled import's last batch must be older than
    // this import's start to count as already there.
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const seen = await watchImport();
    await page.route('**/invoke/import_files', slowBatches);
    await queueDialog(session.host, folder());
    await page.getByTestId('import-folder').click();
    await expect.poll(summary, { timeout: 120_000 }).toMatch(/^已导入 \d+ 个/);
    await page.unroute('**/invoke/import_files', slowBatches);
    const texts = (await seen()).map((s) => s.progress).filter((p) => p !== null);
    expect(texts).toEqual(
      expect.arrayContaining([`正在导入 0 / ${TOTAL}`, `正在导入 8 / ${TOTAL}`, `正在导入 16 / ${TOTAL}`]),
    );
    // Cards came in while later batches were still on their way.
    expect((await seen()).some((s) => s.progress !== null && s.cards > before && s.cards < DISTINCT)).toBe(true);
    // The pictures of the cancelled import and the second copy of one are there already; the
    // fake picture cannot be read.
    const added = DISTINCT - before;
    expect(await summary()).toBe(`已导入 ${added} 个，${TOTAL - added - 1} 个已在素材库中，1 个无法导入`);
    await page.getByText(`查看未导入的 ${TOTAL - added} 个文件`).click();
    const problems = await page.locator('.import-problems li').allInnerTexts();
    expect(problems.filter((p) => p.includes('已在素材库中'))).toHaveLength(TOTAL - added - 1);
    expect(problems.filter((p) => p.startsWith('broken.png'))).toHaveLength(1);
    await shoot(page, 'library-folder-import-result');
    await page.getByRole('button', { name: '关闭导入结果' }).click();
    expect(await count()).toBe(DISTINCT);
    await expect.poll(shown).toBe(DISTINCT);
  });
});

describe('search', () => {
  const ids = (list: Asset[]) => list.map((a) => a.id).sort();

  it('finds the pictures of a format by its bare name, besides the text matches', async () => {
    const { page } = session;
    const ofFormat = async (ext: string) =>
      ids(
        await invoke<Asset[]>(session.host, 'list_assets_smart', {
          query: `ext:${ext}`,
          projectId: null,
          limit: 500,
          offset: 0,
        }),
      );
    const pngs = await ofFormat('png');
    const jpgs = await ofFormat('jpg');
    expect(pngs.length).toBeGreaterThan(0);
    expect(jpgs.length).toBeGreaterThan(0);
    // No name says its format: the text alone finds none of them.
    expect(await invoke<Asset[]>(session.host, 'search_assets', { query: 'png', projectId: null, limit: 500 })).toEqual(
      [],
    );

    const box = page.getByTestId('search-input');
    const cardIds = async () =>
      (
        await page.getByTestId('asset-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-asset-id')))
      ).sort();
    for (const [typed, want] of [
      ['png', pngs],
      ['.JPG', jpgs],
    ] as const) {
      await box.fill(typed);
      await box.press('Enter');
      await expect.poll(shown).toBe(want.length);
      // The grid holds the cards in view: each of them is one of the format.
      const inView = await cardIds();
      expect(inView.length).toBeGreaterThan(0);
      expect(want).toEqual(expect.arrayContaining(inView));
    }
    await shoot(page, 'library-search-format');
    // Two words are a text search as before: nothing has both.
    await box.fill('png grub');
    await box.press('Enter');
    await expect.poll(() => page.getByText('没有找到与「png grub」相符的素材').count()).toBe(1);
    // A word of a name still finds by name.
    await box.fill('grub');
    await box.press('Enter');
    const byName = await invoke<Asset[]>(session.host, 'search_assets', { query: 'grub', projectId: null, limit: 500 });
    expect(byName.length).toBeGreaterThan(0);
    await expect.poll(shown).toBe(byName.length);
    await box.fill('');
    await box.press('Enter');
    await expect.poll(shown).toBe(DISTINCT);
  });
});

describe('to a canvas', () => {
  it('puts a library picture onto a project canvas as a card, beside what is there', async () => {
    const { page } = session;
    const made = await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name: '海报' });
    const projectId = made.project.id;
    // The library offers the projects it read at its start: open it again.
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('tab-library').click();
    const cards = page.getByTestId('asset-card');
    const send = async (n: number) => {
      await page.getByTestId('tab-library').click();
      await cards.nth(n).click();
      await page.getByTestId('detail-panel').getByTestId('add-to-canvas').selectOption({ label: '海报' });
      // The project's canvas opens on the new card.
      await page.locator('.react-flow').waitFor();
    };

    // The detail panel offers the canvas beside the project, at two sizes and in both themes.
    await cards.first().click();
    const detail = page.getByTestId('detail-panel');
    expect(await detail.getByTestId('add-to-canvas').locator('option').allInnerTexts()).toEqual(['加入画布…', '海报']);
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1920, height: 1080 },
    ]) {
      await page.setViewportSize(size);
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await detail.getByTestId('add-to-canvas').scrollIntoViewIfNeeded();
        await shoot(page, `library-detail-add-to-canvas-${size.width}x${size.height}-${theme}`);
      }
    }
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await page.setViewportSize({ width: 1360, height: 860 });

    await send(0);
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(1);
    await send(1);
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(2);
    await shoot(page, 'canvas-pictures-from-library');

    const members = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 100,
      offset: 0,
    });
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
    const placed = snap.nodes.filter((n) => n.kind === 'asset');
    expect(placed).toHaveLength(2);
    expect(placed.map((n) => n.assetId).sort()).toEqual(members.map((a) => a.id).sort());
    expect(placed.every((n) => n.role === 'reference' && n.threadId === null)).toBe(true);
    // The second lies right of the first, level with it, covering nothing.
    const [first, second] = placed.sort((a, b) => a.x - b.x);
    expect(second.x).toBeGreaterThanOrEqual(first.x + first.width);
    expect(second.y).toBe(first.y);
    expect(second.zIndex).toBeGreaterThan(first.zIndex);

    // Several selected pictures land together from the selection bar, as a block covering nothing.
    await page.getByTestId('tab-library').click();
    await cards.nth(2).click();
    await cards.nth(3).click({ modifiers: ['Control'] });
    await cards.nth(4).click({ modifiers: ['Control'] });
    const bar = page.getByTestId('selection-bar');
    if ((await bar.getByTestId('selection-add-to-canvas').count()) === 0)
      await bar.getByRole('button', { name: '更多 ▾' }).click();
    await shoot(page, 'library-selection-add-to-canvas');
    await bar.getByTestId('selection-add-to-canvas').selectOption({ label: '海报' });
    await page.locator('.react-flow').waitFor();
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(5);
    await shoot(page, 'canvas-block-from-library');
    const after = (await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId })).nodes.filter(
      (n) => n.kind === 'asset',
    );
    expect(after).toHaveLength(5);
    for (const [i, a] of after.entries())
      for (const b of after.slice(i + 1))
        expect(
          a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height,
          `${a.id} covers ${b.id}`,
        ).toBe(false);
  });
});

describe('a folder carried over from another version', () => {
  it('is listed, opened and offers its 视觉设定 although its row has no kind', async () => {
    const { page, host } = session;
    const id = await invoke<string>(host, 'create_folder', { name: '旧版文件夹', parentId: null });
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(host.libraryRoot, 'library.db'),
      `UPDATE folders SET kind = NULL WHERE id = '${id}'`,
    ]);
    const [one] = await invoke<Asset[]>(host, 'list_assets', { folderId: null, projectId: null, limit: 1, offset: 0 });
    await invoke(host, 'move_assets_to_folder', { assetIds: [one.id], folderId: id });
    await page.reload();
    await page.getByTestId('tab-library').click();
    await page.getByTestId('library-screen').waitFor();

    const entry = page.getByTestId('side-folder').filter({ hasText: '旧版文件夹' });
    await expect.poll(() => entry.count()).toBe(1);
    await expect.poll(() => entry.innerText()).toContain('1');
    await entry.getByRole('button').first().click();
    await expect.poll(shown).toBe(1);
    expect(
      await page.getByTestId('asset-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-asset-id'))),
    ).toEqual([one.id]);
    await shoot(page, 'library-folder-without-kind');
    await page.getByTestId('open-visual-profile').click();
    const panel = page.getByTestId('visual-profile-panel');
    await panel.waitFor();
    expect(await panel.getByRole('heading').first().innerText()).toBe('视觉设定 · 旧版文件夹');
    await panel.getByRole('button', { name: '关闭', exact: true }).click();
    await panel.waitFor({ state: 'detached' });
  });
});
