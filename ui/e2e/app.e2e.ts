// The pages in Chromium against the real back end on a temporary library.
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { httpTransport } from '../src/ipc/transport';
import { invoke, queueDialog, shoot, unavailable, useSession } from './harness';

// Real pictures from Debian's desktop-base package.
const PICTURES: [string, string][] = [
  ['/usr/share/desktop-base/emerald-theme/grub/grub-4x3.png', 'emerald.png'],
  ['/usr/share/desktop-base/homeworld-theme/grub/grub-16x9.png', 'homeworld.png'],
  ['/usr/share/desktop-base/joy-theme/login/sddm-preview.jpg', 'joy-login.jpg'],
  ['/usr/share/desktop-base/softwaves-theme/login/sddm-preview.jpg', 'softwaves-login.jpg'],
  ['/usr/share/desktop-base/lines-theme/login/sddm-preview.jpg', 'lines-login.jpg'],
  ['/usr/share/desktop-base/spacefun-theme/grub/grub-4x3.png', 'spacefun.png'],
];

const session = useSession();

const cards = () => session.page.getByTestId('asset-card');

async function needs(ctx: { skip: (note?: string) => void }, ...commands: string[]) {
  for (const cmd of commands) {
    const text = await unavailable(session.host, cmd);
    if (text) {
      console.warn(`skipped: the back end answers "${text}"`);
      ctx.skip(`back end not built yet: ${text}`);
    }
  }
}

describe('frame', () => {
  it('shows the empty library with the title bar, and the page title "Quorvelle"', async () => {
    const { page } = session;
    expect(await page.title()).toBe('Quorvelle');
    await page.getByTestId('titlebar').waitFor();
    await page.getByTestId('empty-library').waitFor();
    await expect.poll(() => page.getByTestId('side-all').innerText()).toContain('0');
    // The window buttons go to the window plug-in, which the test session.host accepts without effect.
    await page.getByRole('button', { name: '最小化', exact: true }).click();
    await page.getByRole('button', { name: '最大化', exact: true }).click();
    expect(await page.getByTestId('notice-error').count()).toBe(0);
    await shoot(page, 'library-empty');
  });

  it('keeps the theme across a reload, applied before the first render', async () => {
    const { page } = session;
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
    await page.getByTestId('theme-toggle').click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect(await page.evaluate(() => localStorage.getItem('quorvelle.theme'))).toBe('dark');
    await expect.poll(async () => (await invoke<{ theme: string }>(session.host, 'get_settings')).theme).toBe('dark');
    await page.reload();
    // Checked before React draws anything: the entry script sets it first.
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await page.getByTestId('library-screen').waitFor();
    await shoot(page, 'library-empty-dark');
    await page.getByTestId('theme-toggle').click();
    expect(await page.evaluate(() => localStorage.getItem('quorvelle.theme'))).toBe('light');
  });

  it('serves the screenshot page with its own title and view', async () => {
    const page = await session.app.context.newPage();
    await page.goto(`${session.host.url}screenshot.html?screenshot=pin`);
    expect(await page.title()).toBe('栖羽截图');
    expect(await page.getByTestId('screenshot-view').getAttribute('data-mode')).toBe('pin');
    await page.goto(`${session.host.url}?screenshot=capture`);
    expect(await page.getByTestId('screenshot-view').getAttribute('data-mode')).toBe('capture');
    await page.close();
  });
});

describe('settings', () => {
  it('saves one field as the whole record and shows the version card', async () => {
    const { page } = session;
    const before = await invoke<Record<string, unknown>>(session.host, 'get_settings');
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByTestId('settings-screen').waitFor();
    await expect.poll(() => page.getByTestId('current-version').innerText()).toBe('26.10.2301');
    await page.getByTestId('setting-hide_project_assets').locator('input').click();
    await expect
      .poll(async () => (await invoke<Record<string, unknown>>(session.host, 'get_settings')).hide_project_assets)
      .toBe(true);
    const after = await invoke<Record<string, unknown>>(session.host, 'get_settings');
    expect(after).toEqual({ ...before, hide_project_assets: true });

    // A secret is typed into a password field and stored as sent.
    const key = page.getByTestId('setting-qiv_api_key').locator('input');
    expect(await key.getAttribute('type')).toBe('password');
    await key.fill('k-123');
    await key.press('Enter');
    await expect
      .poll(async () => (await invoke<Record<string, unknown>>(session.host, 'get_settings')).qiv_api_key)
      .toBe('k-123');
    await page.getByTestId('setting-hide_project_assets').locator('input').click();
    await page.getByTestId('settings-screen').evaluate((e) => e.scrollTo(0, 0));
    await shoot(page, 'settings');
  });

  it('shows a failed update check with the error text, and can check again', async () => {
    // The feed of this session.host is a closed port on this machine.
    const { page } = session;
    await page.getByTestId('update-button').click();
    // One short line; the connection error itself is folded under it.
    await expect.poll(() => page.getByTestId('update-message').innerText()).toBe('检查更新失败：无法连接更新服务器');
    await page.getByTestId('update-message-detail').locator('summary').click();
    expect(await page.getByTestId('update-message-detail').locator('pre').innerText()).toMatch(
      /^网络请求失败（https:\/\/127\.0\.0\.1:9\/.*）：/,
    );
    // Internal flags are not settings.
    expect(await page.getByTestId('settings-screen').innerText()).not.toContain('示例素材');
    expect(await page.getByTestId('update-button').innerText()).toBe('检查更新');
    expect(await page.getByTestId('update-button').isEnabled()).toBe(true);
    await page.getByRole('button', { name: '素材库', exact: true }).click();
  });
});

describe('library', () => {
  const folder = () => join(session.host.dir, 'pictures');

  it('keeps presets: adds, edits and removes one', async () => {
    const { page } = session;
    await page.getByRole('button', { name: '预设', exact: true }).click();
    const dialog = page.getByTestId('presets-dialog');
    await dialog.getByText('还没有预设').waitFor();
    await dialog.getByRole('button', { name: '新建预设', exact: true }).click();
    await dialog.locator('input').fill('电影感');
    await dialog.locator('textarea').fill('低饱和，宽银幕');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await expect
      .poll(() => dialog.getByTestId('preset-row').allInnerTexts())
      .toEqual([expect.stringContaining('电影感')]);
    await dialog.getByRole('button', { name: '编辑', exact: true }).click();
    await dialog.locator('input').fill('胶片');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await expect
      .poll(() => dialog.getByTestId('preset-row').allInnerTexts())
      .toEqual([expect.stringContaining('胶片')]);
    expect(await invoke<{ name: string; body: string }[]>(session.host, 'list_presets')).toEqual([
      expect.objectContaining({ name: '胶片', body: '低饱和，宽银幕' }),
    ]);
    await shoot(page, 'presets');
    await dialog.getByRole('button', { name: '删除', exact: true }).click();
    await dialog.getByText('还没有预设').waitFor();
    await dialog.getByRole('button', { name: '完成', exact: true }).click();
  });

  it('imports a folder of real pictures through the folder dialog', async (ctx) => {
    const { page } = session;
    mkdirSync(folder(), { recursive: true });
    for (const [from, name] of PICTURES) copyFileSync(from, join(folder(), name));
    const missing = await unavailable(session.host, 'import_folder');
    if (missing) {
      // Until the import lands, the page shows the back end's answer rather than nothing.
      await queueDialog(session.host, folder());
      await page.getByTestId('import-folder').click();
      await expect
        .poll(() => page.getByTestId('import-summary').innerText())
        .toBe(`导入文件夹「pictures」失败：${missing}`);
      await page.getByRole('button', { name: '关闭导入结果' }).click();
    }
    await needs(ctx, 'import_folder');
    await queueDialog(session.host, folder());
    await page.getByTestId('import-folder').click();
    await expect.poll(() => cards().count(), { timeout: 60_000 }).toBe(PICTURES.length);
    await expect.poll(() => page.getByTestId('side-all').innerText()).toContain(String(PICTURES.length));
    // The thumbnails load through the local-file address.
    await expect
      .poll(() =>
        page
          .locator('[data-testid="asset-card"] img')
          .first()
          .evaluate((i: HTMLImageElement) => i.naturalWidth),
      )
      .toBeGreaterThan(0);
    await shoot(page, 'library');
  });

  it('rebuilds the colours with progress, then lists pictures by colour', async (ctx) => {
    await needs(ctx, 'import_folder');
    const { page } = session;
    await page.getByRole('button', { name: '重建颜色', exact: true }).click();
    // The bar shows until the last progress event says the rebuild ended.
    await expect.poll(() => page.getByTestId('color-progress').count(), { timeout: 60_000 }).toBe(0);
    const swatch = page.locator('.swatch:not([disabled])').first();
    await swatch.waitFor();
    await swatch.click();
    await expect.poll(() => cards().count()).toBeGreaterThan(0);
    expect(await page.getByTestId('scope-title').innerText()).toMatch(/^颜色：/);
    expect(await page.getByTestId('notice-error').count()).toBe(0);
    await page.getByTestId('side-all').click();
    await expect.poll(() => cards().count()).toBe(PICTURES.length);
  });

  it('finds pictures by name and by smart query', async (ctx) => {
    await needs(ctx, 'import_folder');
    const { page } = session;
    const search = page.getByTestId('search-input');
    await search.fill('homeworld');
    await search.press('Enter');
    await expect.poll(() => cards().count()).toBe(1);
    expect(await cards().first().getAttribute('data-name')).toContain('homeworld');
    await search.fill('ext:jpg');
    await search.press('Enter');
    await expect.poll(() => cards().count()).toBe(3);
    await search.fill('没有这个');
    await search.press('Enter');
    await page.getByTestId('empty-scope').waitFor();
    await search.fill('');
    await search.press('Enter');
    await expect.poll(() => cards().count()).toBe(PICTURES.length);
  });

  it('tags a picture and lists it under the tag', async (ctx) => {
    await needs(ctx, 'import_folder');
    const { page } = session;
    await page.locator('[data-testid="asset-card"][data-name*="emerald"]').click();
    await page.getByTestId('detail-panel').waitFor();
    await page.getByTestId('tag-input').fill('风景, 绿色');
    await page.getByTestId('tag-input').press('Enter');
    await expect
      .poll(() => page.getByTestId('tag-chip').allInnerTexts())
      .toEqual(expect.arrayContaining([expect.stringContaining('#风景'), expect.stringContaining('#绿色')]));
    await shoot(page, 'library-detail');
    await page.getByTestId('side-tag').filter({ hasText: '#风景' }).click();
    await expect.poll(() => cards().count()).toBe(1);
    await page.getByTestId('side-all').click();
  });

  it('puts a picture into a new collection', async (ctx) => {
    await needs(ctx, 'import_folder');
    const { page } = session;
    await page.getByRole('button', { name: '新建收藏集', exact: true }).click();
    await page.getByRole('dialog').locator('input').fill('精选');
    await page.getByRole('dialog').getByRole('button', { name: '确定', exact: true }).click();
    await page.getByTestId('side-collection').filter({ hasText: '精选' }).waitFor();
    await page.locator('[data-testid="asset-card"][data-name*="spacefun"]').click();
    await page.getByTestId('add-to-collection').selectOption({ label: '精选' });
    await expect.poll(() => page.getByTestId('detail-collections').innerText()).toContain('精选');
    await page.getByTestId('side-collection').filter({ hasText: '精选' }).locator('.side-label').click();
    await expect.poll(() => cards().count()).toBe(1);
    await page.getByTestId('side-all').click();
  });

  it('renames a picture', async (ctx) => {
    await needs(ctx, 'import_folder', 'rename_asset');
    const { page } = session;
    await page.locator('[data-testid="asset-card"][data-name*="joy"]').click();
    await page.getByTestId('detail-panel').getByRole('button', { name: '重命名', exact: true }).click();
    await page.getByRole('dialog').locator('input').fill('欢乐');
    await page.getByRole('dialog').getByRole('button', { name: '确定', exact: true }).click();
    await expect.poll(() => page.getByTestId('detail-name').innerText()).toContain('欢乐');
    expect(await page.getByTestId('notice-error').count()).toBe(0);
  });

  it('exports the selection as a ZIP archive', async (ctx) => {
    await needs(ctx, 'import_folder', 'export_assets_zip');
    const { page } = session;
    await cards().first().click();
    await cards()
      .last()
      .click({ modifiers: ['Shift'] });
    await expect.poll(() => page.getByTestId('selection-bar').innerText()).toContain(`已选 ${PICTURES.length} 项`);
    const zip = join(session.host.dir, 'out', '素材.zip');
    mkdirSync(join(session.host.dir, 'out'), { recursive: true });
    await queueDialog(session.host, zip);
    // With the detail panel open the bar is narrow: the action may wait in the "更多" menu.
    if (!(await page.getByTestId('export-zip').isVisible())) await page.getByRole('button', { name: '更多 ▾' }).click();
    await page.getByTestId('export-zip').click();
    await expect
      .poll(() => page.getByTestId('notice-info').locator('span').allInnerTexts())
      .toContain(`已导出 ${PICTURES.length} 个文件`);
    expect(existsSync(zip)).toBe(true);
    expect(readFileSync(zip).subarray(0, 2).toString()).toBe('PK');
  });

  it('deletes a picture with the chosen mode', async (ctx) => {
    await needs(ctx, 'import_folder', 'delete_asset_with_mode');
    const { page } = session;
    await page.locator('[data-testid="asset-card"][data-name*="lines"]').click();
    await page.getByTestId('detail-panel').getByRole('button', { name: '删除', exact: true }).click();
    const dialog = page.getByTestId('delete-dialog');
    await dialog.waitFor();
    await shoot(page, 'library-delete-dialog');
    // The picture came from a folder: putting it back there is the choice made ready.
    expect(await dialog.getByRole('radio', { name: '移出素材库，把文件放回导入前的位置' }).isChecked()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('取消');
    await page.getByTestId('confirm-delete').click();
    await expect.poll(() => cards().count()).toBe(PICTURES.length - 1);
    expect(existsSync(join(folder(), 'lines-login.jpg'))).toBe(true);
    expect(await page.locator('[data-testid="asset-card"][data-name*="lines"]').count()).toBe(0);
    expect(await page.getByTestId('notice-error').count()).toBe(0);
  });

  it('imports a dropped picture and a pasted one as image data', async (ctx) => {
    await needs(ctx, 'import_folder', 'import_image_bytes');
    const { page } = session;
    const before = await cards().count();
    const dropped = readFileSync('/usr/share/desktop-base/moonlight-theme/grub/grub-4x3.png').toString('base64');
    const pasted = readFileSync('/usr/share/desktop-base/futureprototype-theme/grub/grub-4x3.png').toString('base64');
    await page.evaluate((b64) => {
      const drop = new DataTransfer();
      drop.items.add(
        new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'moonlight.png', { type: 'image/png' }),
      );
      const target = document.querySelector('[data-testid="library-screen"]')!;
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: drop, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: drop, bubbles: true, cancelable: true }));
    }, dropped);
    await expect.poll(() => page.getByTestId('import-summary').innerText(), { timeout: 60_000 }).toBe('已导入 1 个');
    // One import at a time: the paste comes after the drop's import ended.
    await page.evaluate((b64) => {
      const clip = new DataTransfer();
      clip.items.add(
        new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'image.png', { type: 'image/png' }),
      );
      document.body.dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: clip, bubbles: true, cancelable: true }),
      );
    }, pasted);
    await expect.poll(() => cards().count(), { timeout: 60_000 }).toBe(before + 2);
    expect(await page.getByTestId('notice-error').count()).toBe(0);
    const sources = (await invoke<{ source: string | null }[]>(session.host, 'list_assets', {})).map((a) => a.source);
    expect(sources).toContain('clipboard');
  });
});

describe('transport over HTTP', () => {
  it('calls, fails with the text, hears events and loads local files like the bridge', async () => {
    const t = httpTransport({ baseUrl: session.host.url, token: session.host.token, WebSocket: WebSocket as never });
    expect(await t.invoke('ping', { name: '乙' })).toBe('pong, 乙');
    await expect(t.invoke('ping', {})).rejects.toThrow('missing required key name');
    await expect(
      httpTransport({ baseUrl: session.host.url, token: 'x'.repeat(64) }).invoke('ping', { name: 'x' }),
    ).rejects.toThrow('后端拒绝了访问令牌');

    let hear: (v: unknown) => void = () => {};
    const heard = new Promise((resolve) => (hear = resolve));
    // listen resolves once the event socket is open, so the emit below cannot be missed.
    await t.listen('e2e://echo', (m) => hear(m.payload));
    await t.invoke('plugin:event|emit', { event: 'e2e://echo', payload: { n: 1 } });
    expect(await heard).toEqual({ n: 1 });

    const settings = join(session.host.dir, 'data', 'settings.json');
    const res = await fetch(t.convertFileSrc(settings));
    expect(res.status).toBe(200);
  });
});

describe('page health', () => {
  it('threw no uncaught error in any page', () => {
    expect(session.app.errors).toEqual([]);
  });
});
