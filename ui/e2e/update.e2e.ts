// The update flow of the main page against a newer release on a local feed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { closeApp, openApp, shoot, startHost, stopHost, unavailable, type Browser, type Host } from './harness';
import { startReleaseFeed, type ReleaseFeed } from './release';

let host: Host | undefined;
let app: Browser | undefined;
let feed: ReleaseFeed | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  feed?.server.close();
});

describe('update', () => {
  it('offers a newer release at start-up, downloads, installs and restarts', async (ctx) => {
    const probe = await startHost();
    const missing = await unavailable(probe, 'plugin:updater|check');
    stopHost(probe);
    if (missing) ctx.skip(`the updater is not built yet: "${missing}"`);

    const { mkdtempSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    feed = await startReleaseFeed(mkdtempSync(join(tmpdir(), 'qv-feed-')), '26.11.100');
    host = await startHost(feed.env);
    app = await openApp(host, 'titlebar');
    const { page } = app;

    const dialog = page.getByTestId('update-dialog');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('发现新版本');
    expect(await dialog.innerText()).toContain('是否更新 Quorvelle？下载完成后，可确认安装并重启应用。');
    expect(await dialog.innerText()).toContain('26.10.2301 → 26.11.100');
    expect(await dialog.getByRole('button', { name: '暂不更新', exact: true }).count()).toBe(1);
    await shoot(page, 'update-dialog');

    await dialog.getByRole('button', { name: '立即更新', exact: true }).click();
    await dialog.getByRole('button', { name: '安装并重启', exact: true }).waitFor();
    expect(await dialog.getByRole('button', { name: '稍后处理', exact: true }).count()).toBe(1);
    await dialog.getByRole('button', { name: '安装并重启', exact: true }).click();
    await dialog.getByRole('button', { name: '重启应用', exact: true }).waitFor();
    expect(readFileSync(join(feed.installDir, 'quorvelle_desktop'), 'utf8')).toBe(feed.newProgram);
    await expect.poll(() => host!.log.join('')).toContain('restart requested');
    expect(await page.getByTestId('notice-error').count()).toBe(0);
    expect(app.errors).toEqual([]);
  });
});
