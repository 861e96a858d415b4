// The library screen as a person drives it, in Chromium against the real back end: imports that
// cannot run twice and show their progress, the keyboard alone, dragging cards to the sidebar,
// the thumbnail size, the layout at three window sizes, and the pages' script policy.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';
import type { Route } from 'playwright-core';

// Two of them hold the same bytes: the library keeps one.
const DISTINCT = new Set(PICTURES.map((p) => createHash('sha256').update(readFileSync(p)).digest('hex'))).size;

const POLICY = "script-src 'self'; object-src 'none'; base-uri 'none'";

const session = useSession();

const cards = () => session.page.getByTestId('asset-card');
/** How many cards the scope holds (the grid keeps only those in view in the page). */
const shown = async () => parseInt(await session.page.getByTestId('shown-count').innerText(), 10);
const summary = () => session.page.getByTestId('import-summary').innerText();

/** Copies pictures into a new folder of this run, under names that say where they came from. */
const pictureFolder = (name: string, pictures: string[]) => copyPictures(join(session.host.dir, name), pictures);

describe('importing', () => {
  it('imports a folder once however often its button is pressed', async () => {
    const { page } = session;
    const files = pictureFolder('folder', PICTURES.slice(0, 6));
    // Two answers wait, so that a second dialog would import the folder again.
    await queueDialog(session.host, join(session.host.dir, 'folder'));
    await queueDialog(session.host, join(session.host.dir, 'folder'));
    await page.getByTestId('empty-library').getByRole('button', { name: '导入文件夹' }).dblclick();
    await expect.poll(summary, { timeout: 60_000 }).toBe(`已导入 ${files.length} 个`);
    await expect.poll(shown).toBe(files.length);
    expect(await invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(files.length);
    // The second answer is still waiting: no second dialog was opened.
    expect(await invoke(session.host, 'plugin:dialog|open', { options: {} })).toBe(join(session.host.dir, 'folder'));
    await page.getByRole('button', { name: '关闭导入结果' }).click();
  });

  it('imports chosen files in batches: the count and the new cards show as each batch lands', async () => {
    const { page } = session;
    const files = pictureFolder('chosen', PICTURES);
    const before = await shown();
    // Everything the page shows while the import runs, as it changes.
    await page.evaluate(() => {
      const seen: { progress: string | null; cards: number }[] = [];
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      new MutationObserver(() => {
        const progress = document.querySelector('[data-testid="import-count"]')?.textContent ?? null;
        const count = document.querySelectorAll('[data-testid="asset-card"]').length;
        const last = seen[seen.length - 1];
        if (!last || last.progress !== progress || last.cards !== count) seen.push({ progress, cards: count });
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // Each batch answers a little late, as on a slower machine, so that landing cards can be seen
    // before the next batch is back whatever the speed of the import here.
    const slowBatches = async (route: Route) => {
      const answer = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 400));
      await route.fulfill({ response: answer });
    };
    await page.route('**/invoke/import_files', slowBatches);
    await queueDialog(session.host, files);
    await page.getByTestId('import-files').click();
    await expect.poll(summary, { timeout: 120_000 }).toMatch(/^已导入 \d+ 个/);
    await page.unroute('**/invoke/import_files', slowBatches);
    const seen = await page.evaluate(
      () => (window as unknown as { __seen: { progress: string | null; cards: number }[] }).__seen,
    );
    const texts = seen.map((s) => s.progress).filter((p) => p !== null);
    const total = files.length;
    expect(texts).toEqual(
      expect.arrayContaining([`正在导入 0 / ${total}`, `正在导入 8 / ${total}`, `正在导入 16 / ${total}`]),
    );
    // New cards came in while later batches were still on their way.
    expect(seen.some((s) => s.progress !== null && s.cards > before && s.cards < DISTINCT)).toBe(true);
    // The six pictures of the folder import were there already, and one picture came twice: the
    // result says so and names them.
    const added = DISTINCT - 6;
    const missed = total - added;
    expect(await summary()).toBe(`已导入 ${added} 个，${missed} 个已在素材库中`);
    await page.getByText(`查看未导入的 ${missed} 个文件`).click();
    await shoot(page, 'library-import-result');
    expect(await page.locator('.import-problems li').allInnerTexts()).toEqual(
      Array(missed).fill(expect.stringContaining('已在素材库中')),
    );
    await page.getByRole('button', { name: '关闭导入结果' }).click();
    expect(await shown()).toBe(DISTINCT);
  });
});

describe('selecting', () => {
  it('works by keyboard alone: focus, move, extend, preview and delete with a confirmation', async () => {
    const { page } = session;
    await page.getByTestId('search-input').focus();
    // Tab leads from the search box to the grid.
    for (
      let i = 0;
      i < 12 && (await page.evaluate(() => document.activeElement?.getAttribute('role'))) !== 'option';
      i++
    ) {
      await page.keyboard.press('Tab');
    }
    const focusedCard = () => page.evaluate(() => (document.activeElement as HTMLElement).dataset.assetId ?? null);
    const box = (id: string) => page.locator(`[data-asset-id="${id}"]`).boundingBox();
    const first = await focusedCard();
    expect(first).toBe(await cards().first().getAttribute('data-asset-id'));

    await page.keyboard.press('ArrowRight');
    const second = (await focusedCard())!;
    expect((await box(second))!.x).toBeGreaterThan((await box(first!))!.x);
    await page.keyboard.press('ArrowDown');
    const below = (await focusedCard())!;
    expect((await box(below))!.x).toBe((await box(second))!.x);
    expect((await box(below))!.y).toBeGreaterThan((await box(second))!.y);
    await page.keyboard.press('Shift+ArrowRight');
    const bar = page.getByTestId('selection-bar');
    await expect.poll(() => bar.innerText()).toContain('已选 2 项');
    // A selected card shows a tick on a tinted picture, not only a border.
    expect(await page.locator(`[data-asset-id="${below}"] .check`).count()).toBe(1);

    await page.keyboard.press('Space');
    const preview = page.getByTestId('preview');
    await expect
      .poll(() => preview.locator('img').evaluate((i: HTMLImageElement) => i.naturalWidth))
      .toBeGreaterThan(0);
    await shoot(page, 'library-preview');
    // The arrow keys go through the pictures in the grid's order without leaving the preview.
    const names = await cards().evaluateAll((all) => all.map((c) => (c as HTMLElement).dataset.name));
    const opened = (await preview.getAttribute('aria-label'))!.replace('预览 ', '');
    const at = names.indexOf(opened);
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => preview.getAttribute('aria-label')).toBe(`预览 ${names[at + 1]}`);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => preview.getAttribute('aria-label')).toBe(`预览 ${names[at - 1]}`);
    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });
    expect(await bar.innerText()).toContain('已选 2 项');

    const before = await shown();
    await page.keyboard.press('Delete');
    const dialog = page.getByTestId('delete-dialog');
    expect(await dialog.getAttribute('aria-label')).toBe('删除 2 个素材');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // Delete then Enter loses nothing: the keyboard starts on cancel, and the choice made ready
    // is the one that keeps the files.
    await page.keyboard.press('Delete');
    await dialog.waitFor();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    expect(await shown()).toBe(before);
    await page.keyboard.press('Delete');
    await dialog.waitFor();
    // Putting the files back is the default wherever it can be done.
    const putBack = dialog.getByRole('radio', { name: '移出素材库，把文件放回导入前的位置' });
    expect(await putBack.isChecked()).toBe(await putBack.isEnabled());
    await dialog.getByTestId('confirm-delete').click();
    await expect.poll(shown).toBe(before - 2);
    expect(await page.locator(`[data-asset-id="${below}"]`).count()).toBe(0);
    // The keyboard is still on a card, so the keys go on.
    expect(await focusedCard()).not.toBeNull();
    // Ctrl+F goes to the search box.
    await page.keyboard.press('Control+f');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('search-input');
    expect(await page.getByTestId('notice-error').count()).toBe(0);
  });

  it('selects with a rectangle drawn on empty space, without selecting text', async () => {
    const { page } = session;
    const grid = (await page.getByTestId('asset-grid').boundingBox())!;
    const firstTwo = await Promise.all([0, 1].map(async (i) => (await cards().nth(i).boundingBox())!));
    // From the gap left of the first card to the middle of the second.
    await page.mouse.move(grid.x + 4, grid.y + 4);
    await page.mouse.down();
    await page.mouse.move(firstTwo[1].x + 20, firstTwo[1].y + 40, { steps: 5 });
    await page.getByTestId('marquee').waitFor();
    await page.mouse.up();
    await expect.poll(() => page.getByTestId('selection-bar').innerText()).toContain('已选 2 项');
    expect(await page.evaluate(() => String(window.getSelection()))).toBe('');
    await page.keyboard.press('Escape');
  });

  it('moves cards to a collection by dragging them onto it', async () => {
    const { page } = session;
    await page.getByRole('button', { name: '新建收藏集', exact: true }).click();
    await page.getByRole('dialog').locator('input').fill('精选');
    await page.keyboard.press('Enter');
    const target = page.getByTestId('side-collection').filter({ hasText: '精选' });
    await target.waitFor();
    const [a, b] = await Promise.all([0, 1].map((i) => cards().nth(i).getAttribute('data-asset-id')));
    await cards().nth(0).click();
    await cards()
      .nth(1)
      .click({ modifiers: ['Control'] });
    await cards().nth(1).dragTo(target);
    await expect.poll(() => target.locator('.side-count').innerText()).toBe('2');
    const [collection] = await invoke<{ id: string }[]>(session.host, 'list_collections');
    const members = await invoke<{ id: string }[]>(session.host, 'list_assets_by_collection', {
      collectionId: collection.id,
      projectId: null,
    });
    expect(members.map((m) => m.id).sort()).toEqual([a, b].sort());
    await expect
      .poll(() => page.getByTestId('notice-info').locator('span').allInnerTexts())
      .toContain('已将 2 个素材加入「精选」');
    await page.keyboard.press('Escape');
  });
});

describe('the grid', () => {
  it('keeps the thumbnail size and the whole-picture choice across a reload', async () => {
    const { page } = session;
    // The grid as wide as it is after a reload: no detail panel beside it.
    if (await page.getByTestId('detail-panel').count()) await page.getByRole('button', { name: '关闭详情' }).click();
    const width = async () => (await cards().first().boundingBox())!.width;
    const small = await width();
    await page.getByTestId('thumb-size').fill('240');
    await expect.poll(width).toBeGreaterThanOrEqual(240);
    // Ctrl+wheel over the grid: one step larger.
    await page.getByTestId('asset-grid').hover();
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await expect.poll(() => page.getByTestId('thumb-size').inputValue()).toBe('256');
    await page.getByTestId('thumb-fit').click();
    const large = await width();
    expect(large).toBeGreaterThan(small);

    await page.reload();
    await cards().first().waitFor();
    expect(await page.getByTestId('thumb-size').inputValue()).toBe('256');
    expect(await width()).toBe(large);
    expect(await page.getByTestId('thumb-fit').getAttribute('aria-pressed')).toBe('true');
    expect(
      await cards()
        .first()
        .locator('img')
        .evaluate((i) => getComputedStyle(i).objectFit),
    ).toBe('contain');
    await page.getByTestId('thumb-fit').click();
    await page.getByTestId('thumb-size').fill('168');
  });

  it('clips and wraps no control at 1024×700, 1280×800 and 1920×1080; the detail panel lies over narrow grids', async () => {
    const { page } = session;
    // Names long enough to need their two lines.
    const [first] = await invoke<{ id: string }[]>(session.host, 'list_assets', { limit: 1 });
    await invoke(session.host, 'rename_asset', {
      id: first.id,
      newName: '一张名字很长很长的壁纸图片，用来看名称是否在两行内截断并在悬停时显示全名',
    });
    for (const [width, height] of [
      [1024, 700],
      [1280, 800],
      [1920, 1080],
      [900, 600],
    ]) {
      await page.setViewportSize({ width, height });
      await page.getByTestId('side-all').click();
      await cards().first().waitFor();
      await page.keyboard.press('Control+a');
      await page.getByTestId('selection-bar').waitFor();
      const faults = await page.evaluate(() => {
        const out: string[] = [];
        for (const barId of ['toolbar', 'scope-bar', 'selection-bar']) {
          const bar = document.querySelector<HTMLElement>(`.${barId}`)!;
          const outer = bar.getBoundingClientRect();
          const controls = [
            ...bar.querySelectorAll<HTMLElement>(
              ':scope > button, :scope > input, :scope > label, :scope > span, :scope > .more, :scope > .selection-action',
            ),
          ];
          const middle = outer.top + outer.height / 2;
          for (const c of controls) {
            const r = c.getBoundingClientRect();
            if (r.width === 0) continue;
            const name = `${barId}: ${c.textContent || c.getAttribute('aria-label') || c.tagName}`;
            if (r.left < outer.left - 0.5 || r.right > outer.right + 0.5) out.push(`${name} sticks out`);
            if (Math.abs(r.top + r.height / 2 - middle) > 4) out.push(`${name} is on another line`);
            if (c.scrollWidth > c.clientWidth + 1 && c.tagName === 'BUTTON') out.push(`${name} is cut`);
          }
          if (bar.scrollWidth > bar.clientWidth + 1) out.push(`${barId} overflows`);
        }
        return out;
      });
      expect(faults, `${width}×${height}`).toEqual([]);
      await cards().first().click();
      const detail = page.getByTestId('detail-panel');
      await detail.waitFor();
      const position = await detail.evaluate((d) => getComputedStyle(d).position);
      expect(position, `${width}×${height}`).toBe(width < 1100 ? 'absolute' : 'relative');
      await shoot(page, `library-${width}x${height}`);
      await detail.getByRole('button', { name: '关闭详情' }).click();
      await page.keyboard.press('Escape');
    }
    // The long name is clamped to two lines, whole on hover.
    const name = page.locator(`[data-asset-id="${first.id}"] .card-name`);
    expect(await name.getAttribute('title')).toContain('悬停时显示全名');
    const lines = await name.evaluate((n) => Math.round(n.getBoundingClientRect().height / 16));
    expect(lines).toBeLessThanOrEqual(2);
    await page.setViewportSize({ width: 1360, height: 860 });
  });
});

describe('the pages', () => {
  it('refuse inline scripts: both entry pages carry the policy the session.host sends', async () => {
    for (const path of ['', 'screenshot.html']) {
      const res = await fetch(`${session.host.url}${path}`);
      expect(res.headers.get('content-security-policy'), path).toBe(POLICY);
      const meta = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(await res.text());
      expect(meta?.[1], path).toBe(POLICY);
    }
    const screenshotPage = await session.app.context.newPage();
    await screenshotPage.goto(`${session.host.url}screenshot.html?screenshot=pin`);
    for (const page of [session.page, screenshotPage]) {
      const outcome = await page.evaluate(async () => {
        const refused = new Promise<string>((resolve) =>
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true }),
        );
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true;';
        document.head.append(script);
        return { directive: await refused, ran: (window as unknown as { __inlineRan?: boolean }).__inlineRan === true };
      });
      expect(outcome).toEqual({ directive: 'script-src-elem', ran: false });
    }
    await screenshotPage.close();
  });

  it('paint a dark theme from the first frame, before the page script runs', async () => {
    const page = await session.app.context.newPage();
    await page.goto(`${session.host.url}screenshot.html?screenshot=pin`);
    await page.evaluate(() => localStorage.setItem('quorvelle.theme', 'dark'));
    // Without the page's own module only the first script and the styles act.
    await page.route(/\/assets\/(main|screenshot)-.*\.js$/, (route) => route.abort());
    await page.goto(`${session.host.url}`);
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe(
      'rgb(23, 23, 27)',
    );
    await page.evaluate(() => localStorage.setItem('quorvelle.theme', 'light'));
    await page.close();
  });
});

describe('page health', () => {
  it('threw no uncaught error in any page', () => {
    expect(session.app.errors).toEqual([]);
  });
});
