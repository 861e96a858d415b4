// 素材发现 signed in on the cloud fake with automatic classification on. A picture dropped from
// the source browser is claimed, captured and finished against the fake's Qiv judge: its card
// shows the label names and the library keeps them. Then real drags: on a virtual X display,
// a Chromium window running the source view's own page scripts on the site's page, and xdotool's
// mouse carrying pictures from it onto the library and onto a canvas in the app's window, as a
// user's would.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { invoke, quietWindow, shoot, useSession, type Host } from './harness';
import { copyPictures, PICTURES } from './pictures';
import { ANALYSIS, dropOn, RECORD_TYPE, recordCalls, view } from './sourceView';
import { startXvfb, type XDisplay } from './xdisplay';

// Different pictures, so that the library does not take one for another.
const [PIC_A, PIC_B, PIC_C] = PICTURES.filter((p) => p.endsWith('grub-4x3.png'))
  .sort((a, b) => statSync(a).size - statSync(b).size)
  .slice(0, 3);

let cloud: FakeCloud;
let x: XDisplay;
let site = '';
let projectId = '';

/** A picture site on loopback: any page shows all its pictures. */
function startSite(): Promise<Server> {
  const files: Record<string, Buffer> = {
    '/a.png': readFileSync(PIC_A),
    '/b.png': readFileSync(PIC_B),
    '/c.png': readFileSync(PIC_C),
  };
  const server = createServer((req, res) => {
    const file = files[req.url ?? ''];
    if (file) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(file);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(
        '<title>图片站</title><body style="margin:0">' +
          '<img id="a" src="/a.png" width="180" height="135"><img id="b" src="/b.png" width="180" height="135">' +
          '<img id="c" src="/c.png" width="180" height="135">',
      );
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const session = useSession({
  peers: async () => {
    x = await startXvfb(2000, 1000);
    cloud = await startFakeCloud();
    const server = await startSite();
    site = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    return {
      env: cloud.hostEnv,
      args: cloud.hostArgs,
      display: x.name,
      stop: async () => {
        await new Promise<void>((r) => server.close(() => r()));
        cloud.stop();
        x.stop();
      },
    };
  },
  seed: async (host) => {
    copyPictures(join(host.dir, 'board'), PICTURES.slice(0, 1));
    const made = await invoke<ProjectImportResult>(host, 'create_project', { workspacePath: join(host.dir, 'board') });
    projectId = made.project.id;
    await signIn(host, cloud);
    for (const name of ['天空', '海边'])
      await invoke(host, 'local_classification_save_label', {
        id: null,
        name,
        description: `${name}的照片`,
        enabled: true,
      });
    const settings = await invoke<Record<string, unknown>>(host, 'get_settings');
    await invoke(host, 'update_settings', { settings: { ...settings, qiv_image_classification_enabled: true } });
    await invoke(host, 'local_classification_enable', { enabled: true });
  },
});

function sql(host: Host, statement: string): string {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(host.libraryRoot, 'library.db'), statement], {
    encoding: 'utf8',
  });
}

/** The labels the library keeps for an asset, with where they came from. */
const tagsOf = (host: Host, id: string) =>
  sql(
    host,
    `SELECT t.name, a.origin FROM asset_tags a JOIN tags t ON t.id = a.tag_id WHERE a.asset_id = '${id}' ORDER BY t.name;`,
  );

/** The library card that shows captured labels `text`; its asset id. */
async function labelledCard(page: Page, text: string): Promise<string> {
  const card = page.getByTestId('asset-card').filter({ has: page.getByTestId('captured-labels').getByText(text) });
  await expect.poll(() => card.count()).toBe(1);
  return (await card.getAttribute('data-asset-id'))!;
}

async function openPanelAt(page: Page, host: Host, url: string): Promise<void> {
  if ((await page.getByTestId('source-browser').count()) === 0) await page.getByTestId('source-toggle').click();
  const address = page.getByTestId('source-address');
  await address.fill(url);
  await address.press('Enter');
  await expect.poll(async () => (await view(host)).url).toBe(url);
}

describe('素材发现 with automatic classification', () => {
  it('shows the labels the finished analysis gave a dropped picture, and the library keeps them', async () => {
    const { page, host } = session;
    await cloud.judge('天空');
    await openPanelAt(page, host, `${site}/page`);
    const calls = recordCalls(page);
    const dragId = 'a'.repeat(32);
    const record = { version: 1, imageUrl: `${site}/a.png`, pageUrl: `${site}/page`, dragId };
    await dropOn(page, 'library-main', { [RECORD_TYPE]: JSON.stringify(record) });

    const id = await labelledCard(page, '#天空');
    expect(calls.filter((c) => ANALYSIS.test(c.name)).map((c) => c.name)).toEqual([
      'claim_source_browser_analysis',
      'capture_source_browser_image',
      'finish_source_browser_analysis',
    ]);
    expect(calls.find((c) => c.name === 'finish_source_browser_analysis')!.args).toEqual({ dragId, assetId: id });
    expect(tagsOf(host, id)).toBe('天空|local\n');
    expect(sql(host, `SELECT source, source_url FROM assets WHERE id = '${id}';`)).toBe(`extension|${site}/page\n`);
    await shoot(page, 'source-browser-labelled-drop');
  });

  it('imports a picture dragged with the mouse out of a browser window onto the library', async () => {
    const { page, host } = session;
    await cloud.judge('海边');
    await openPanelAt(page, host, `${site}/page`);
    const calls = recordCalls(page);
    const before = (await invoke<Asset[]>(host, 'list_assets', {})).length;

    const source = await openSourceWindow(host, `${site}/page`);
    try {
      await mouseDrag(source, '#b', page, 'library-main', '#海边 90%');

      const id = await labelledCard(page, '#海边');
      expect((await invoke<Asset[]>(host, 'list_assets', {})).length).toBe(before + 1);
      // The drag id the source page made travelled with the record and named the drag throughout.
      const started = source.notices.find((n) => n.kind === 'start')!;
      expect(started.data).toEqual({ id: started.data.id, imageUrl: `${site}/b.png`, pageUrl: `${site}/page` });
      const analysis = calls.filter((c) => ANALYSIS.test(c.name));
      expect(analysis.map((c) => c.name)).toEqual([
        'claim_source_browser_analysis',
        'capture_source_browser_image',
        'finish_source_browser_analysis',
      ]);
      expect(analysis.every((c) => c.args.dragId === started.data.id)).toBe(true);
      // The drag's end in the page is told too; the drop here has already kept the drag.
      await expect.poll(() => source.notices.map((n) => n.kind)).toEqual(['start', 'end']);
      expect(source.notices[1].data).toEqual({ id: started.data.id });
      expect(tagsOf(host, id)).toBe('海边|local\n');
      // The file the browser offered beside the record did not go through the file import too.
      expect(await page.locator('.library.dropping').count()).toBe(0);
      await expect.poll(() => page.locator('[data-explorer-drag-visual]').count()).toBe(0);
      await shoot(page, 'source-browser-real-drop');
    } finally {
      await source.close();
    }
  });

  it('puts a picture dragged with the mouse onto a canvas there, in its project', async () => {
    const { page, host } = session;
    await cloud.judge('天空');
    const calls = recordCalls(page);
    const before = new Set((await invoke<Asset[]>(host, 'list_assets', {})).map((a) => a.id));
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: 'board' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    const cards = page.getByTestId('card-asset');
    const shown = await cards.count();

    const source = await openSourceWindow(host, `${site}/page`);
    try {
      await mouseDrag(source, '#c', page, 'canvas-surface', '#天空 90%');
      await expect.poll(() => cards.count()).toBe(shown + 1);
      const capture = calls.find((c) => c.name === 'capture_source_browser_image')!;
      expect(capture.args).toMatchObject({ imageUrl: `${site}/c.png`, projectId });
      const added = (await invoke<Asset[]>(host, 'list_assets', {})).filter((a) => !before.has(a.id));
      expect(added).toHaveLength(1);
      await expect.poll(() => tagsOf(host, added[0].id)).toBe('天空|local\n');
      // The new card names them too.
      await expect
        .poll(() => cards.filter({ has: page.getByTestId('captured-labels').getByText('#天空') }).count())
        .toBe(1);
      await expect.poll(() => page.locator('[data-explorer-drag-visual]').count()).toBe(0);
      await shoot(page, 'source-browser-real-canvas-drop');
    } finally {
      await source.close();
    }
  });
});

/**
 * Presses the mouse on `from` in the source window, carries it onto the test id `to` of the
 * app's page and lets go once the card there shows `chip`.
 */
async function mouseDrag(source: SourceWindow, from: string, page: Page, to: string, chip: string): Promise<void> {
  const start = await screenPoint(source.page, source.page.locator(from));
  const end = await screenPoint(page, page.getByTestId(to));
  // The target point must be the drop area's, not something lying over it.
  expect(
    await page.evaluate(([cx, cy, id]) => document.elementFromPoint(cx, cy)?.closest(`[data-testid="${id}"]`) != null, [
      end.client.x,
      end.client.y,
      to,
    ] as const),
  ).toBe(true);

  x.xdotool('mousemove', start.x, start.y);
  x.xdotool('mousedown', 1);
  // Past the drag threshold: the source page starts the drag.
  let nudge = 0;
  await expect
    .poll(async () => {
      x.xdotool('mousemove', start.x + 8 + (nudge++ % 4), start.y + 8);
      return source.page.evaluate(() => (window as unknown as { qvDragStarted: boolean }).qvDragStarted);
    })
    .toBe(true);
  for (let i = 1; i <= 10; i++)
    x.xdotool(
      'mousemove',
      Math.round(start.x + ((end.x - start.x) * i) / 10),
      Math.round(start.y + ((end.y - start.y) * i) / 10),
    );

  // Over the drop area the card follows the pointer and shows what the drag's analysis found.
  const card = page.locator('[data-explorer-drag-visual]');
  const hover = () => x.xdotool('mousemove', end.x + (nudge++ % 2), end.y);
  try {
    await expect
      .poll(async () => {
        hover();
        return card.count();
      })
      .toBe(1);
    await expect
      .poll(async () => {
        hover();
        return card.locator('.chip').allTextContents();
      })
      .toContain(chip);
  } catch (e) {
    shootScreen('failed-real-drag');
    throw e;
  }
  shootScreen(`source-browser-real-drag-${to}`);
  x.xdotool('mouseup', 1);
}

/** The whole X screen, both windows, into the screenshot folder. */
function shootScreen(name: string): void {
  const dir = process.env.QV_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  execFileSync('import', ['-display', x.name, '-window', 'root', join(dir, `${name}.png`)]);
}

interface SourceWindow {
  page: Page;
  /** The drag notices the page scripts sent, as the view's new-window handler got them. */
  notices: { kind: string; data: Record<string, unknown> }[];
  close(): Promise<void>;
}

/**
 * A Chromium window on the display's right, beside the app's, showing `url` with the scripts
 * the back end gave its source view. Their drag notices (new windows of the bridge's address)
 * go to the view's new-window handler, as a web view hands them over.
 */
async function openSourceWindow(host: Host, url: string): Promise<SourceWindow> {
  const { scripts } = await view(host);
  expect(scripts.some((s) => s.includes('quorvelle-explorer://'))).toBe(true);
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  quietWindow(profile);
  const context: BrowserContext = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
    headless: false,
    viewport: null,
    env: { ...process.env, DISPLAY: x.name },
    args: [
      '--window-position=1400,0',
      '--window-size=600,700',
      '--test-type',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
    ],
  });
  const notices: SourceWindow['notices'] = [];
  await context.exposeBinding('qvNewWindow', async (_source, address: string) => {
    const at = new URL(address);
    notices.push({
      kind: at.pathname.slice(1),
      data: JSON.parse(at.searchParams.get('data') ?? 'null') as Record<string, unknown>,
    });
    const res = await fetch(`${host.url}__source_view`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${host.token}` },
      body: JSON.stringify({ newWindow: address }),
    });
    if (res.status !== 204) throw new Error(`handing a notice to the view failed: ${res.status}`);
  });
  // Before the view's scripts, which keep the window.open they find.
  await context.addInitScript(() => {
    const w = window as unknown as Record<string, unknown>;
    const forward = w.qvNewWindow as (address: string) => Promise<void>;
    window.open = (address?: string | URL) => {
      void forward(String(address));
      return null;
    };
    w.qvDragStarted = false;
    window.addEventListener('dragstart', () => (w.qvDragStarted = true), { capture: true });
  });
  for (const content of scripts) await context.addInitScript({ content });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  await page.locator('#b').waitFor();
  return {
    page,
    notices,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Where the middle of `target` lies on the X screen. The page's origin on the screen is read
 * from a real pointer event: xdotool moves the pointer into the window until the page sees it.
 */
async function screenPoint(
  page: Page,
  target: ReturnType<Page['locator']>,
): Promise<{ x: number; y: number; client: { x: number; y: number } }> {
  await page.evaluate(() => {
    const w = window as unknown as { qvPointer: number[] | null };
    w.qvPointer = null;
    window.addEventListener('mousemove', (e) => (w.qvPointer = [e.screenX - e.clientX, e.screenY - e.clientY]), {
      once: true,
    });
  });
  const outer = await page.evaluate(() => [window.screenX, window.screenY, window.outerHeight]);
  let step = 0;
  await expect
    .poll(async () => {
      // Somewhere low in the window, away from its top bar.
      x.xdotool('mousemove', outer[0] + 100 + (step++ % 3), outer[1] + outer[2] - 60);
      return page.evaluate(() => (window as unknown as { qvPointer: number[] | null }).qvPointer);
    })
    .not.toBeNull();
  const [ox, oy] = await page.evaluate(() => (window as unknown as { qvPointer: number[] }).qvPointer);
  const box = (await target.boundingBox())!;
  const client = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  return { x: ox + client.x, y: oy + client.y, client };
}
