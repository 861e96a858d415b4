// 素材发现 in Chromium against the real back end: the panel drives the host's source view
// (address, history, reload, title, new windows, covering and closing), pictures dragged out of
// it land in the library and on a canvas through claim, capture and release, a refused drag
// record makes no call, and the browser extension's status follows the collect server.
import { readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { invoke, shoot, useSession, type Host } from './harness';
import { copyPictures, PICTURES } from './pictures';
import { act, ANALYSIS, dropOn, RECORD_TYPE, recordCalls, view } from './sourceView';

const SMALLEST = PICTURES.filter((p) => p.endsWith('.png')).sort((a, b) => statSync(a).size - statSync(b).size)[0];
const DRAG_ID = '0123456789abcdef0123456789abcdef';

let site = '';
let projectId = '';

/** A picture site on loopback: two pages and one picture. */
function startSite(): Promise<Server> {
  const picture = readFileSync(SMALLEST);
  const server = createServer((req, res) => {
    if (req.url === '/pic.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(picture);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<title>${req.url}</title><img src="/pic.png">`);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const session = useSession({
  peers: async () => {
    const server = await startSite();
    site = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    return { stop: () => new Promise<void>((r) => server.close(() => r())) };
  },
  seed: async (host) => {
    copyPictures(join(host.dir, 'board'), PICTURES.slice(0, 1));
    const made = await invoke<ProjectImportResult>(host, 'create_project', { workspacePath: join(host.dir, 'board') });
    projectId = made.project.id;
  },
});

const record = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ version: 1, imageUrl: `${site}/pic.png`, pageUrl: `${site}/page`, dragId: DRAG_ID, ...over });

describe('素材发现', () => {
  it('drives the docked view from the panel', async () => {
    const { page, host } = session;
    expect((await view(host)).exists).toBe(false);
    await page.getByTestId('source-toggle').click();
    await page.getByText('输入网址后按回车').waitFor();
    const address = page.getByTestId('source-address');
    await address.fill(`  ${site}/page  `);
    await address.press('Enter');
    await expect.poll(async () => (await view(host)).url).toBe(`${site}/page`);

    // The view lies on the panel's rounded rectangle.
    const box = (await page.getByTestId('source-view').boundingBox())!;
    await expect
      .poll(async () => {
        const v = await view(host);
        return [v.x, v.y, v.width, v.height, v.visible];
      })
      .toEqual([Math.round(box.x), Math.round(box.y), Math.round(box.width), Math.round(box.height), true]);

    // The page's title is text; its new windows load in place.
    await act(host, { title: '<b>图片站</b>' });
    await expect.poll(() => page.getByTestId('source-title').textContent()).toBe('<b>图片站</b>');
    await act(host, { newWindow: `${site}/other` });
    await expect.poll(async () => (await view(host)).url).toBe(`${site}/other`);
    await expect.poll(() => address.inputValue()).toBe(`${site}/other`);
    expect(await page.evaluate(() => window.length)).toBe(0);

    await page.keyboard.press('Alt+ArrowLeft');
    await expect.poll(async () => (await view(host)).url).toBe(`${site}/page`);
    await page.keyboard.press('Alt+ArrowRight');
    await expect.poll(async () => (await view(host)).url).toBe(`${site}/other`);
    await page.getByTestId('source-reload').click();
    await expect.poll(async () => (await view(host)).ops.filter((o) => o === 'reload')).toHaveLength(1);
    expect((await view(host)).history).toEqual([`${site}/page`, `${site}/other`]);

    // A refused address is told and loads nothing.
    await address.fill('ftp://127.0.0.1/x');
    await address.press('Enter');
    await expect
      .poll(() => page.getByTestId('source-error').textContent())
      .toBe('素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页');
    expect((await view(host)).url).toBe(`${site}/other`);
    await shoot(page, 'source-browser-panel');

    // A dialog of the page would lie under the view: the view steps aside while it is open.
    await page.getByRole('button', { name: '新建文件夹' }).click();
    await expect.poll(async () => (await view(host)).visible).toBe(false);
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await view(host)).visible).toBe(true);

    // Closing hides the view, keeping its page; opening shows it again there.
    await page.getByTestId('source-close').click();
    await expect.poll(async () => (await view(host)).visible).toBe(false);
    expect((await view(host)).ops.at(-1)).toBe('hide');
    await page.getByTestId('source-toggle').click();
    await expect.poll(async () => (await view(host)).visible).toBe(true);
    expect((await view(host)).url).toBe(`${site}/other`);
    expect((await view(host)).ops.filter((o) => o === 'create')).toHaveLength(1);
  });

  it('captures a picture dropped on the library and refuses a bad record without a call', async () => {
    const { page, host } = session;
    const calls = recordCalls(page);
    const before = await invoke<Asset[]>(host, 'list_assets', {}).then((l) => l.length);

    // The view reports the drag; the card follows the pointer with the preview merged in.
    await act(host, { link: `${site}/page` });
    await act(host, {
      notice: { kind: 'start', data: { id: DRAG_ID, imageUrl: `${site}/pic.png`, pageUrl: `${site}/page` } },
    });
    const thumbnail = `data:image/png;base64,${readFileSync(SMALLEST).toString('base64')}`;
    await act(host, { preview: { id: DRAG_ID, thumbnail } });
    await act(host, {
      preview: {
        id: DRAG_ID,
        labels: [
          { key: 'sky', name: '天空', probability: 0.82, selected: true },
          { key: 'no_match', name: '', probability: 0.0004, selected: false },
        ],
      },
    });
    await dropOn(page, 'library-main', { [RECORD_TYPE]: record() }, false);
    const card = page.locator('[data-explorer-drag-visual]');
    await expect.poll(() => card.locator('.chip').allTextContents()).toEqual(['#天空 82%', '无明显匹配项 <0.1%']);
    await shoot(page, 'source-browser-drag-card');

    await dropOn(page, 'library-main', { [RECORD_TYPE]: record() });
    await expect.poll(async () => (await invoke<Asset[]>(host, 'list_assets', {})).length).toBe(before + 1);
    await expect
      .poll(() => calls.filter((c) => ANALYSIS.test(c.name)).map((c) => c.name))
      .toEqual(['claim_source_browser_analysis', 'capture_source_browser_image', 'release_source_browser_analysis']);
    const capture = calls.find((c) => c.name === 'capture_source_browser_image')!;
    expect(capture.args).toEqual({
      imageUrl: `${site}/pic.png`,
      pageUrl: `${site}/page`,
      projectId: null,
      dragId: DRAG_ID,
    });
    await expect.poll(() => card.count()).toBe(0);

    // Refused records: another version, a credentialed page, a short id.
    calls.length = 0;
    for (const bad of [
      record({ version: 2 }),
      record({ pageUrl: 'https://u:p@127.0.0.1/' }),
      record({ dragId: 'abc' }),
    ]) {
      await dropOn(page, 'library-main', { 'text/plain': `quorvelle-explorer:${bad}` });
      await page.getByText('拖入的图片信息无效，未导入').first().waitFor();
    }
    expect(calls.filter((c) => ANALYSIS.test(c.name))).toEqual([]);
    expect(await invoke<Asset[]>(host, 'list_assets', {}).then((l) => l.length)).toBe(before + 1);
  });

  it('gives a drag up on Esc: its card goes and its drop is not taken', async () => {
    const { page, host } = session;
    const calls = recordCalls(page);
    const id = 'fedcba9876543210fedcba9876543210';
    await act(host, { notice: { kind: 'start', data: { id, imageUrl: `${site}/pic.png`, pageUrl: `${site}/page` } } });
    const card = page.locator('[data-explorer-drag-visual]');
    await dropOn(page, 'library-main', { [RECORD_TYPE]: record({ dragId: id }) }, false);
    await expect.poll(() => card.count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => card.count()).toBe(0);
    await dropOn(page, 'library-main', { [RECORD_TYPE]: record({ dragId: id }) });
    // A later drag goes through, so the one given up would have been seen by now.
    await dropOn(page, 'library-main', { [RECORD_TYPE]: record({ dragId: 'e'.repeat(32) }) });
    await expect.poll(() => calls.filter((c) => c.name === 'release_source_browser_analysis').length).toBe(1);
    expect(calls.filter((c) => ANALYSIS.test(c.name)).every((c) => c.args.dragId === 'e'.repeat(32))).toBe(true);
  });

  it('puts a picture dropped on a canvas there as a card of the project', async () => {
    const { page } = session;
    const calls = recordCalls(page);
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: 'board' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    const cards = page.getByTestId('card-asset');
    const before = await cards.count();

    // Plain text only, and no drag id: the page makes one.
    await dropOn(page, 'canvas-surface', { 'text/plain': `quorvelle-explorer:${record({ dragId: undefined })}` });
    await expect.poll(() => cards.count()).toBe(before + 1);
    const capture = calls.find((c) => c.name === 'capture_source_browser_image')!;
    expect(capture.args.projectId).toBe(projectId);
    expect(capture.args.dragId).toMatch(/^[0-9a-f]{32}$/);
    const claim = calls.find((c) => c.name === 'claim_source_browser_analysis')!;
    expect(claim.args.dragId).toBe(capture.args.dragId);
    await shoot(page, 'source-browser-canvas-drop');
  });

  it('dims the view while the onboarding guide is open', async () => {
    const { page, host } = session;
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByTestId('open-onboarding').click();
    await expect.poll(async () => (await view(host)).dimmed).toBe(true);
    await shoot(page, 'source-browser-guide');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await view(host)).dimmed).toBe(false);
    expect((await view(host)).visible).toBe(true);
  });

  it('shows whether the browser extension is connected', async () => {
    const { page, host } = session;
    const calls = recordCalls(page);
    const state = page.getByTestId('extension-state');
    await expect.poll(() => state.textContent()).toBe('浏览器扩展：未连接');
    // The extension: a WebSocket client of the collect server saying hello.
    const collect = (host as Host & { collect: string }).collect;
    const ws = new WebSocket(collect);
    await new Promise((r, j) => ws.once('open', r).once('error', j));
    ws.send(JSON.stringify({ type: 'ping' }));
    await expect.poll(() => state.textContent()).toBe('浏览器扩展：已连接');
    ws.close();
    await page.route('**/invoke/reveal_path_in_explorer', (r) => r.fulfill({ status: 200, body: 'null' }));
    await page.getByTestId('extension-install').click();
    await expect
      .poll(() => calls.find((c) => c.name === 'reveal_path_in_explorer')?.args.path)
      .toMatch(/[\\/]extension$/);
    await shoot(page, 'source-browser-extension');
  });
});
