// The screenshot tool's pages in Chromium against the real back end, with two fixture screens in
// place of the X server: a capture window per monitor draws its own picture, a selected region
// is copied, saved and pinned, and the pin window zooms within its sizes and closes.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { invoke, queueDialog, shoot, startHost, stopHost, until, type Host } from './harness';

interface ToolWindow {
  label: string;
  page: string;
  x: number;
  y: number;
  width: number;
  height: number;
  visible: boolean;
  keepAbove: boolean;
}

const SCREENS = [
  { width: 900, height: 560, seed: 1 },
  { width: 640, height: 400, seed: 2 },
];

let host: Host;
let context: BrowserContext;
let profile: string;
let scratch: string;
const errors: string[] = [];

async function windows(): Promise<Map<string, ToolWindow>> {
  const res = await fetch(`${host.url}__windows`, { headers: { Authorization: `Bearer ${host.token}` } });
  const list = (await res.json()) as ToolWindow[];
  return new Map(list.map((w) => [w.label, w]));
}

/** A command as the page in window `label` sends it; raw bytes for a bytes reply. */
async function invokeAs(label: string, cmd: string, args: unknown): Promise<unknown> {
  const res = await fetch(`${host.url}invoke/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${host.token}`,
      'Content-Type': 'application/json',
      'X-Quorvelle-Window': label,
    },
    body: JSON.stringify(args),
  });
  if (!res.ok) throw new Error(await res.text());
  if (res.headers.get('Content-Type')?.startsWith('application/octet-stream'))
    return Buffer.from(await res.arrayBuffer());
  return res.json();
}

/** A page opened as the tool's window `label`, sized as that window is. */
async function openWindow(label: string, mode: 'capture' | 'pin', width: number, height: number): Promise<Page> {
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(`${label}: ${String(e)}`));
  await page.setViewportSize({ width, height });
  // Events sent before the page listens are not replayed: wait for its listener.
  const listening = page.waitForResponse((r) => r.url().includes(encodeURIComponent('plugin:event|listen')));
  await page.goto(`${host.url}screenshot.html?screenshot=${mode}#qvtoken=${host.token}&qvlabel=${label}`);
  await page.getByTestId('screenshot-view').waitFor();
  await listening;
  return page;
}

/** The RGBA pixels of PNG bytes as Chromium decodes them (no colour conversion), in `page`. */
async function pixels(page: Page, png: Buffer): Promise<{ width: number; height: number; data: number[] }> {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), {
      colorSpaceConversion: 'none',
      premultiplyAlpha: 'none',
    });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(bitmap, 0, 0);
    return {
      width: bitmap.width,
      height: bitmap.height,
      data: Array.from(ctx.getImageData(0, 0, bitmap.width, bitmap.height).data),
    };
  }, png.toString('base64'));
}

/** Rows `y0..y0+h` and columns `x0..x0+w` of an RGBA picture. */
function crop(p: { width: number; data: number[] }, x0: number, y0: number, w: number, h: number): number[] {
  const out: number[] = [];
  for (let y = y0; y < y0 + h; y++) out.push(...p.data.slice((y * p.width + x0) * 4, (y * p.width + x0 + w) * 4));
  return out;
}

/** Drags a new selection from one corner to the other. */
async function select(page: Page, x1: number, y1: number, x2: number, y2: number): Promise<void> {
  await page.mouse.move(x1, y1);
  await page.mouse.down();
  await page.mouse.move((x1 + x2) / 2, (y1 + y2) / 2);
  await page.mouse.move(x2, y2);
  await page.mouse.up();
  await expect
    .poll(() => page.getByTestId('capture-selection').boundingBox())
    .toEqual({ x: x1, y: y1, width: x2 - x1, height: y2 - y1 });
}

/** Starts a capture from the main window and waits until both capture windows are shown. */
async function capture(pages: Page[]): Promise<void> {
  await invoke(host, 'screenshot_start');
  await until('both capture windows are shown', async () => {
    const w = await windows();
    return w.get('snip-0')?.visible === true && w.get('snip-1')?.visible === true;
  });
  for (const p of pages) await p.locator('.capture-picture').waitFor();
}

/** Presses `key` and waits for the output call it makes to be answered. */
async function output(page: Page, key: string): Promise<void> {
  const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/screenshot_output'));
  await page.keyboard.press(key);
  await answered;
}

async function pinLabels(): Promise<Set<string>> {
  return new Set([...(await windows()).keys()].filter((l) => l.startsWith('pin-')));
}

async function newPin(before: Set<string>): Promise<ToolWindow> {
  let found: ToolWindow | undefined;
  await until('a new pin window', async () => {
    found = [...(await windows()).values()].find((w) => w.label.startsWith('pin-') && !before.has(w.label));
    return found !== undefined;
  });
  return found!;
}

const ended = async () => {
  const w = await windows();
  return w.get('snip-0')?.visible === false && w.get('snip-1')?.visible === false;
};

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'qv-shot-'));
  profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--force-device-scale-factor=1'],
  });
  // The fixture screens, drawn by Chromium itself: every pixel differs from its neighbours.
  const painter = context.pages()[0] ?? (await context.newPage());
  const files: string[] = [];
  for (const s of SCREENS) {
    const b64 = await painter.evaluate(async ({ width, height, seed }) => {
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext('2d')!;
      const img = ctx.createImageData(width, height);
      for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) {
          const i = (y * width + x) * 4;
          img.data[i] = (x + seed * 40) & 255;
          img.data[i + 1] = (y * 3 + seed) & 255;
          img.data[i + 2] = ((x ^ y) + seed * 7) & 255;
          img.data[i + 3] = 255;
        }
      ctx.putImageData(img, 0, 0);
      // Bands a person can tell apart in the page's pictures.
      ctx.fillStyle = seed === 1 ? 'rgba(40,120,220,0.5)' : 'rgba(230,120,40,0.5)';
      ctx.fillRect(0, 0, width, 60);
      const blob = await canvas.convertToBlob({ type: 'image/png' });
      const buf = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (const b of buf) s += String.fromCharCode(b);
      return btoa(s);
    }, s);
    const file = join(scratch, `screen-${s.seed}.png`);
    writeFileSync(file, Buffer.from(b64, 'base64'));
    files.push(file);
  }
  // An empty DISPLAY: the fixtures, not an X server that the machine running the tests may have.
  host = await startHost({ DISPLAY: '' }, ['--screen-fixture', files.join(',')]);
});

afterAll(async () => {
  await context?.close();
  stopHost(host);
  rmSync(profile, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
});

describe('screenshot', () => {
  let left: Page;
  let right: Page;
  let screens: { width: number; height: number; data: number[] }[];

  it('gives each monitor a capture window that draws its own picture, then shows itself', async () => {
    // The capture windows exist hidden before the first capture, as the desktop program makes them.
    await until('two capture windows', async () => (await windows()).has('snip-1'));
    left = await openWindow('snip-0', 'capture', SCREENS[0].width, SCREENS[0].height);
    right = await openWindow('snip-1', 'capture', SCREENS[1].width, SCREENS[1].height);
    await capture([left, right]);
    const w = await windows();
    expect([w.get('snip-0'), w.get('snip-1')].map((s) => [s!.x, s!.y, s!.width, s!.height, s!.keepAbove])).toEqual([
      [0, 0, 900, 560, true],
      [900, 0, 640, 400, true],
    ]);
    screens = [];
    for (const [i, p] of [left, right].entries()) {
      const shown = await p
        .locator('.capture-picture')
        .evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]);
      expect(shown).toEqual([SCREENS[i].width, SCREENS[i].height]);
      screens.push(await pixels(p, readFileSync(join(scratch, `screen-${SCREENS[i].seed}.png`))));
    }
    await select(left, 120, 90, 520, 390);
    await shoot(left, 'screenshot-capture-selected');
    await expect.poll(() => left.getByRole('button', { name: '复制（Enter）' }).isVisible()).toBe(true);
    // Right-click drops the selection first; the session goes on.
    await left.mouse.click(300, 200, { button: 'right' });
    await expect.poll(() => left.getByTestId('capture-selection').count()).toBe(0);
    expect(await ended()).toBe(false);
    // Escape ends the session in both windows.
    await left.keyboard.press('Escape');
    await until('the capture windows are hidden', ended);
    await expect.poll(() => right.locator('.capture-picture').count()).toBe(0);
  });

  it('copies the selected region: the clipboard holds its pixels, which a clipboard pin shows', async () => {
    await capture([left, right]);
    await select(right, 40, 70, 340, 270);
    await right.getByRole('button', { name: '复制（Enter）' }).click();
    await until('the session ended', ended);
    const before = await pinLabels();
    await invoke(host, 'screenshot_paste');
    const pin = await newPin(before);
    // 300 x 200 keeps its size below a 40 pixel tool bar.
    expect([pin.width, pin.height, pin.visible]).toEqual([300, 240, false]);
    const session = (await invokeAs(pin.label, 'screenshot_session', {})) as string;
    const png = (await invokeAs(pin.label, 'screenshot_image', { session })) as Buffer;
    const got = await pixels(right, png);
    expect([got.width, got.height]).toEqual([300, 200]);
    expect(got.data).toEqual(crop(screens[1], 40, 70, 300, 200));
    await invokeAs(pin.label, 'plugin:window|close', {});
  });

  it('saves the selected region as a PNG where the dialog says, with Ctrl+S', async () => {
    await capture([left, right]);
    await select(left, 200, 100, 460, 300);
    const file = join(scratch, 'saved.png');
    // Cancelled first: nothing written, the selection still there.
    await queueDialog(host, null);
    await output(left, 'Control+s');
    expect(existsSync(file)).toBe(false);
    expect(await ended()).toBe(false);
    await expect.poll(() => left.getByRole('button', { name: '保存（Ctrl/⌘ S）' }).isEnabled()).toBe(true);
    await queueDialog(host, file);
    await output(left, 'Control+s');
    await until('the session ended', ended);
    const saved = await pixels(left, readFileSync(file));
    expect([saved.width, saved.height]).toEqual([260, 200]);
    expect(saved.data).toEqual(crop(screens[0], 200, 100, 260, 200));
  });

  it('pins the region with P, and the pin window zooms within its sizes and closes', async () => {
    await capture([left, right]);
    await select(left, 100, 80, 500, 380);
    // A rectangle drawn on the region goes with it.
    await left.getByRole('button', { name: '矩形' }).click();
    await left.mouse.move(150, 120);
    await left.mouse.down();
    await left.mouse.move(300, 250);
    await left.mouse.up();
    await shoot(left, 'screenshot-capture-marked');
    const before = await pinLabels();
    await left.keyboard.press('p');
    const pin = await newPin(before);
    await until('the session ended', ended);
    expect([pin.width, pin.height]).toEqual([400, 340]);

    const page = await openWindow(pin.label, 'pin', pin.width, pin.height);
    await page.locator('.pin-picture').waitFor();
    await until('the pin window is shown', async () => (await windows()).get(pin.label)?.visible === true);
    const shown = await page
      .locator('.pin-picture')
      .evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]);
    expect(shown).toEqual([400, 300]);
    await shoot(page, 'screenshot-pin');

    const size = async () => {
      const w = (await windows()).get(pin.label)!;
      return [w.width, w.height];
    };
    const button = (name: string) => page.getByRole('button', { name, exact: true });
    await button('放大').click();
    await expect.poll(size).toEqual([480, 400]);
    await button('原始尺寸').click();
    await expect.poll(size).toEqual([400, 340]);
    await button('缩小').click();
    await expect.poll(size).toEqual([333, 290]);
    // Never smaller than 0.1 of the picture nor than 180 x 120, never larger than 4 times.
    for (let i = 0; i < 20; i++) await button('缩小').click();
    await expect.poll(() => page.getByTestId('pin-view').getAttribute('data-zoom')).toBe('0.1');
    await expect.poll(size).toEqual([180, 120]);
    await page.setViewportSize({ width: 180, height: 120 });
    await shoot(page, 'screenshot-pin-smallest');
    await page.setViewportSize({ width: pin.width, height: pin.height });
    for (let i = 0; i < 30; i++) await button('放大').click();
    await expect.poll(() => page.getByTestId('pin-view').getAttribute('data-zoom')).toBe('4');
    await expect.poll(size).toEqual([1600, 1240]);
    await button('原始尺寸').click();
    await expect.poll(size).toEqual([400, 340]);

    // The pin saves its own picture under its own session, and stays open.
    const file = join(scratch, 'pinned.png');
    await queueDialog(host, file);
    await button('保存').click();
    await expect.poll(() => existsSync(file)).toBe(true);
    const saved = await pixels(page, readFileSync(file));
    expect([saved.width, saved.height]).toEqual([400, 300]);
    // The marked rectangle is in the picture: its edge is red, inside it is the screen.
    const at = (x: number, y: number) => saved.data.slice((y * 400 + x) * 4, (y * 400 + x) * 4 + 4);
    expect(at(50, 100)).toEqual([255, 59, 48, 255]);
    expect(at(120, 100)).toEqual(crop(screens[0], 220, 180, 1, 1));

    await button('关闭贴图').click();
    await until('the pin window is gone', async () => !(await windows()).has(pin.label));
    await page.close();
    expect(errors).toEqual([]);
  });
});
