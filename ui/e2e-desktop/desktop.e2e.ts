// The desktop program's real window under Xvfb, driven through WebDriver: the real pages over the
// window's own bridge, its file scheme and the real X11 capture. Byte replies; capture, copy, pin
// and save through the desktop's save dialog; an import through its open dialog; a setting kept
// across a reload; a canvas run on the fake Codex; the layer editor; the local model installed
// from a loopback host and a classification run with it. One program serves every test of this
// file in turn, as one person's session would.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startFakeModelHost, type FakeModelHost } from '../e2e/fakeModelHost';
import { codexTurn } from '../e2e/generationPeers';
import { copyPictures, PICTURES } from '../e2e/pictures';
import { Desktop, waitFor, WebDriverError, type Element } from './webdriver';

let d: Desktop;
let codex: string;
let models: FakeModelHost;

const FAKES = fileURLToPath(new URL('../../tests/fakes/', import.meta.url));
const PROJECT = '桌面画板';

beforeAll(async () => {
  // The fake Codex CLI draws a picture per run and says what the test wrote for it.
  codex = mkdtempSync(join(tmpdir(), 'qv-desktop-codex-'));
  writeFileSync(join(codex, 'gate'), 'open');
  writeFileSync(
    join(codex, 'stdout'),
    codexTurn(['正在构图', '画好了'])
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n',
  );
  // The local model pack comes from a loopback host; its stand-in server names every picture 风景.
  models = await startFakeModelHost(join(codex, 'model-host'), dirname(process.env.QV_DESKTOP!));
  writeFileSync(
    join(codex, 'chat.json'),
    JSON.stringify([{ content: JSON.stringify({ description: '测试图片', tags: ['风景'] }) }]),
  );
  d = await Desktop.start({
    args: ['--model-pins', models.pins],
    env: {
      QV_FAKE_LLAMA_CHAT: join(codex, 'chat.json'),
      QUORVELLE_CODEX_BINARY: join(FAKES, 'codex/codex'),
      FAKE_CODEX_STDOUT_FILE: join(codex, 'stdout'),
      FAKE_CODEX_GATE: join(codex, 'gate'),
      FAKE_CODEX_RECORD: join(codex, 'runs.jsonl'),
      FAKE_CODEX_IMAGES: 'run/out-{pid}.png',
      // Automatic naming runs beside the image runs; like the real CLI, it draws nothing.
      FAKE_CODEX_IMAGES_UNLESS: '请据此给图片取一个',
    },
    dir: join(codex, 'desktop'),
  });
  await d.switchTo('main');
  await d.element(d.testid('library-screen'));
  // The onboarding guide offers itself on the first open of an empty library: not wanted here.
  await d.run("localStorage.setItem('quorvelle.onboarding.seen', '1');");
  await d.cmd('POST', '/refresh');
  await d.element(d.testid('library-screen'));
});

afterEach((ctx) => {
  if (ctx.task.result?.state !== 'fail' || !d) return;
  const dir = process.env.QV_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const name = `desktop-failed-${ctx.task.name.slice(0, 40)}`;
  d.screenshot(join(dir, `${name}.png`));
  // The program's log so far (it writes to the WebDriver's output).
  writeFileSync(join(dir, `${name}.log`), d.log.join(''));
});

afterAll(async () => {
  await d?.stop();
  models?.stop();
  if (codex) rmSync(codex, { recursive: true, force: true });
});

/** The PNG's width and height, from its header. */
function pngSize(png: Buffer): [number, number] {
  expect(png.subarray(1, 4).toString()).toBe('PNG');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

/** What the virtual X server's clipboard holds as a PNG. */
function clipboardPng(): Buffer {
  return execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], {
    env: { ...process.env, DISPLAY: d.display.name },
  });
}

/** Opens the settings screen's screenshot section in the main window. */
async function screenshotSettings(): Promise<void> {
  await d.switchTo('main');
  await d.click(await d.withText('.titlebar .tab', '设置'));
  await d.element('#settings-screenshot');
}

/** Starts a capture with 立即截图 and waits until the capture window shows the screen's picture. */
async function capture(): Promise<void> {
  await screenshotSettings();
  await d.clickSettled(d.testid('screenshot-start'));
  await d.switchTo('snip-0');
  const shown = await waitFor('the capture window to show its picture or its failure', () =>
    d.run<string | null>(`
      const failure = document.querySelector('.capture-failure');
      if (failure) return failure.textContent;
      const img = document.querySelector('.capture-picture');
      return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth + 'x' + img.naturalHeight : null;`),
  );
  // The whole virtual screen, at its own size.
  expect(shown).toBe('1280x800');
  // The window covers the screen before a selection is dragged on it.
  await waitFor('the capture window to cover the screen', () =>
    d.run<boolean>('return window.innerWidth === 1280 && window.innerHeight === 800;'),
  );
}

/** Drags a selection in the capture window and waits until the page shows it. */
async function select(from: [number, number], to: [number, number]): Promise<void> {
  await d.drag(from, to);
  const want = [from[0], from[1], to[0] - from[0], to[1] - from[1]];
  let box: number[] | null = null;
  // The window may still be handling the drag's moves when the action returns (seen on a loaded
  // machine, half-way through): wait until it shows the selection of the last one.
  await waitFor('the selection', async () => {
    box = await d.run<number[] | null>(`
      const s = document.querySelector('[data-testid="capture-selection"]');
      if (!s) return null;
      const r = s.getBoundingClientRect();
      return [r.x, r.y, r.width, r.height].map(Math.round);`);
    return box !== null && box.join() === want.join();
  }).catch(() => undefined);
  expect(box).toEqual(want);
}

/** The natural size of the picture a pin window shows, once it has one. */
async function pinPicture(label: string): Promise<string> {
  await d.switchTo(label);
  return waitFor('the pin window to show its picture or its failure', () =>
    d.run<string | null>(`
      const failure = document.querySelector('.capture-failure');
      if (failure) return failure.textContent;
      const img = document.querySelector('.pin-picture');
      return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth + 'x' + img.naturalHeight : null;`),
  );
}

async function pinLabels(): Promise<Set<string>> {
  return new Set([...(await d.windows()).keys()].filter((l) => l.startsWith('pin-')));
}

async function newPin(before: Set<string>): Promise<string> {
  return waitFor('a new pin window', async () => [...(await pinLabels())].find((l) => !before.has(l)));
}

/** Closes the pin window with its own button. */
async function closePin(label: string): Promise<void> {
  // The window may be gone before the click is answered.
  await d.click(await d.withText('button', '关闭贴图')).catch((e: WebDriverError) => {
    if (e.error !== 'no such window') throw e;
  });
  await waitFor('the pin window to close', async () => !(await pinLabels()).has(label));
}

describe('the desktop window', () => {
  it('hands the page the exact bytes of every command and scheme that answers bytes', async () => {
    const every = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const file = join(d.dir, 'data', 'every-byte.bin');
    writeFileSync(file, every);
    const text = join(d.dir, 'data', 'text.txt');
    writeFileSync(text, '栖羽截图\n');
    await d.switchTo('main');
    // What each answer is in the page, and its bytes.
    const read = await d.runAsync<{ kind: string; bytes: number[] }>(
      `const v = await window.__QV__.invoke('plugin:fs|read_file', { path: arguments[0] });
       return { kind: Object.prototype.toString.call(v), bytes: Array.from(new Uint8Array(v)) };`,
      file,
    );
    expect(read).toEqual({ kind: '[object ArrayBuffer]', bytes: [...every] });
    expect(await d.invoke('plugin:fs|read_text_file', { path: text })).toBe('栖羽截图\n');
    // A picture on the disk through the window's file scheme, as the pages show pictures.
    const png = PICTURES.find((p) => p.endsWith('.png'))!;
    const picture = join(d.dir, 'data', 'picture.png');
    copyFileSync(png, picture);
    const shown = await d.runAsync<number[]>(
      `const img = new Image();
       img.src = window.__QV__.convertFileSrc(arguments[0]);
       await img.decode();
       return [img.naturalWidth, img.naturalHeight];`,
      picture,
    );
    expect(shown).toEqual(pngSize(readFileSync(png)));
  });

  it('captures the screen, copies a region to the clipboard and pins it from there', async () => {
    await capture();
    await select([100, 80], [420, 280]);
    await d.click(await d.withText('button', '复制（Enter）'));
    // The session ends: the capture window hides and drops its picture.
    await waitFor(
      'the capture to end',
      async () => (await d.run<number>("return document.querySelectorAll('.capture-picture').length;")) === 0,
    );
    expect(pngSize(clipboardPng())).toEqual([320, 200]);

    const before = await pinLabels();
    await screenshotSettings();
    await d.clickSettled(d.testid('screenshot-paste'));
    const pin = await newPin(before);
    expect(await pinPicture(pin)).toBe('320x200');
    // The pin's own picture as its page fetches it: the bytes command answers a PNG.
    const size = await d.runAsync<number[]>(
      `const session = await window.__QV__.invoke('screenshot_session', {});
       const png = await window.__QV__.invoke('screenshot_image', { session });
       const view = new DataView(png);
       return [view.getUint32(16), view.getUint32(20)];`,
    );
    expect(size).toEqual([320, 200]);
    await closePin(pin);
  });

  it('pins a captured region with P', async () => {
    await capture();
    await select([200, 150], [600, 450]);
    const before = await pinLabels();
    await d.keys('p');
    const pin = await newPin(before);
    expect(await pinPicture(pin)).toBe('400x300');
    await closePin(pin);
  });

  it('saves a pinned picture through the save dialog, from its button and with Ctrl+S', async () => {
    await capture();
    await select([300, 200], [540, 380]);
    const before = await pinLabels();
    await d.keys('p');
    const pin = await newPin(before);
    expect(await pinPicture(pin)).toBe('240x180');
    const folder = join(d.dir, 'files', 'saved');
    mkdirSync(folder, { recursive: true });
    for (const [how, file] of [
      ['保存', join(folder, 'by-button.png')],
      ['Ctrl+S', join(folder, 'by-keys.png')],
    ]) {
      await d.switchTo(pin);
      if (how === 'Ctrl+S') await d.chord('\uE009', 's');
      else await d.click(await d.withText('.pin-toolbar button', '保存'));
      await d.answerFileDialog('另存为', file);
      const saved = await waitFor(`the picture saved by ${how}`, async () =>
        existsSync(file) ? readFileSync(file) : null,
      );
      expect(pngSize(saved)).toEqual([240, 180]);
    }
    await closePin(pin);
  });

  it('imports a chosen picture into the library, whose card shows it', async () => {
    const [file] = copyPictures(join(d.dir, 'files', 'import'), PICTURES.slice(0, 1));
    await d.switchTo('main');
    await d.click(await d.withText('.titlebar .tab', '素材库'));
    await d.click(await d.withText(`${d.testid('empty-library')} button`, '导入文件'));
    await d.answerFileDialog('选择要导入的文件', file);
    const summary = await waitFor('the import to finish', async () => {
      const text = await d.textOf(d.testid('import-summary'));
      return text?.startsWith('已导入') ? text : null;
    });
    expect(summary).toBe('已导入 1 个');
    // The card's picture comes through the window's file scheme.
    const loaded = await waitFor('the card to show its picture', async () => {
      const sizes = await d.run<number[]>(`
        return Array.from(document.querySelectorAll('[data-testid="asset-card"] img'))
          .map((img) => (img.complete ? img.naturalWidth : 0));`);
      return sizes.length === 1 && sizes[0] > 0 ? sizes : null;
    });
    expect(loaded).toHaveLength(1);
  });

  it('keeps a changed setting across a reload of the window', async () => {
    await d.switchTo('main');
    const box = `${d.testid('setting-canvas_show_asset_names')} input`;
    const checked = () => d.run<boolean>('return document.querySelector(arguments[0]).checked;', box);
    await d.click(await d.withText('.titlebar .tab', '设置'));
    await d.element(box);
    expect(await checked()).toBe(false);
    await d.clickSettled(box);
    await waitFor('the setting to be saved', async () => {
      const settings = await d.invoke<Record<string, unknown>>('get_settings');
      return settings.canvas_show_asset_names === true;
    });
    await d.cmd('POST', '/refresh');
    await d.click(await d.withText('.titlebar .tab', '设置'));
    await d.element(box);
    expect(await checked()).toBe(true);
  });

  it("opens a project's canvas and runs a prompt on Codex to a picture on it", async () => {
    await d.switchTo('main');
    const made = await d.invoke<{ project: { id: string } }>('create_blank_project', { name: PROJECT });
    await d.click(d.testid('tab-projects'));
    const open = await waitFor("the project's 打开 button", () =>
      d.run<Element | null>(
        `const row = Array.from(document.querySelectorAll('[data-testid="project-row"]'))
           .find((r) => r.textContent.includes(arguments[0]));
         return (row && Array.from(row.querySelectorAll('button')).find((b) => b.textContent.trim() === '打开')) || null;`,
        PROJECT,
      ),
    );
    await d.click(open);
    await d.element(d.testid('canvas-screen'));
    await d.click(d.testid('add-prompt'));
    await d.type(await d.element('[role="dialog"] input'), '雪山下的小屋');
    await d.click(await d.withText('[role="dialog"] button', '添加'));
    await d.element(d.testid('prompt-draft'));
    await d.click(`${d.testid('prompt-draft')} ${d.testid('gen-engine')} option[value="codex"]`);
    await d.click(`${d.testid('prompt-draft')} ${d.testid('prompt-input')}`);
    await d.chord('\uE009', '\uE007'); // Ctrl+Enter
    const status = await waitFor('the turn to finish', async () => {
      const text = await d.textOf(d.testid('prompt-status'));
      return text === '已完成' || text?.includes('失败') ? text : null;
    });
    expect(status).toBe('已完成');
    // The picture the run drew is a library asset on the canvas, which the page reads back.
    const output = await waitFor('the output on the canvas', async () => {
      const snapshot = await d.invoke<{ nodes: { assetId: string | null; role: string | null }[] }>(
        'project_canvas_get',
        { projectId: made.project.id },
      );
      return snapshot.nodes.find((n) => n.role === 'output' && n.assetId)?.assetId ?? null;
    });
    const [asset] = await d.invoke<{ store_path: string }[]>('get_assets_by_ids', { assetIds: [output] });
    // The stored output is shown through the window's file scheme, as the pages show pictures.
    const shown = await d.runAsync<number[]>(
      `const img = new Image();
       img.src = window.__QV__.convertFileSrc(arguments[0]);
       await img.decode();
       return [img.naturalWidth, img.naturalHeight];`,
      asset.store_path,
    );
    expect(shown).toEqual([1, 1]);
  });

  it("opens a picture's layers in the layer editor, where a moved layer is saved", async () => {
    await d.switchTo('main');
    const [file] = copyPictures(join(d.dir, 'files', 'layers'), PICTURES.slice(1, 2));
    const [asset] = await d.invoke<{ id: string }[]>('import_files', { sources: [file], projectId: null });
    // Two solid layers, drawn by the page's own canvas.
    await d.runAsync(
      `const png = (w, h, color) => {
         const c = document.createElement('canvas');
         c.width = w;
         c.height = h;
         const ctx = c.getContext('2d');
         ctx.fillStyle = color;
         ctx.fillRect(0, 0, w, h);
         return c.toDataURL('image/png');
       };
       const layer = (id, name, x, y, width, height, color) =>
         ({ id, name, background: id === 'bg', visible: true, x, y, width, height, opacity: 1, dataUrl: png(width, height, color) });
       const doc = { schemaVersion: 1, width: 400, height: 300,
         layers: [layer('bg', '背景', 0, 0, 400, 300, '#336699'), layer('red', '红块', 40, 50, 100, 80, '#ff0000')] };
       await window.__QV__.invoke('layer_workspace_save', { assetId: arguments[0], workspace: { document: doc } });`,
      asset.id,
    );
    const stored = async () =>
      (
        await d.invoke<{ document: { layers: { id: string; x: number; y: number }[] } }>('layer_workspace_load', {
          assetId: asset.id,
        })
      ).document.layers.find((l) => l.id === 'red');
    await d.cmd('POST', '/refresh');
    await d.click(await d.withText('.titlebar .tab', '素材库'));
    await d.click(`[data-testid="asset-card"][data-asset-id="${asset.id}"]`);
    await d.click(await d.withText(`${d.testid('detail-panel')} button`, '图层编辑'));
    await d.element(d.testid('layer-editor'));
    await d.click(`${d.testid('layer-editor')} .layer-stage [data-layer-id="red"]`);
    await d.keys('\uE014'); // ArrowRight
    await waitFor('the moved layer to be saved', async () => (await stored())?.x === 41);
    expect(await stored()).toMatchObject({ x: 41, y: 50 });
    await d.click(await d.withText(`${d.testid('layer-editor')} button`, '关闭'));
    await waitFor('the layer editor to close', async () => !(await d.find(d.testid('layer-editor'))));
  });

  it('installs the local model from the 分类 screen and classifies the library with it', async () => {
    await d.switchTo('main');
    const [file] = copyPictures(join(d.dir, 'files', 'sort'), PICTURES.slice(2, 3));
    await d.invoke('import_files', { sources: [file], projectId: null });
    await d.click(d.testid('tab-classification'));
    await d.click(d.testid('cls-install'));
    await waitFor(
      'the local model to be installed',
      async () => (await d.textOf(d.testid('cls-message'))) === '本地模型已安装',
      90,
    );
    expect(models.asked).toEqual(expect.arrayContaining(['/d/model.gguf', '/d/mmproj.gguf', '/d/runtime.zip']));
    // A click on a button still disabled does nothing: the start opens once the install has ended.
    await waitFor('开始分类 to open', () =>
      d.run<boolean>(`return document.querySelector('[data-testid="cls-start"]')?.disabled === false;`),
    );
    await d.click(d.testid('cls-start'));
    // The stand-in model names every picture 风景: the run's results say so when it is done.
    const results = await waitFor(
      'the run to name its pictures',
      async () => {
        const text = await d.textOf(d.testid('cls-results'));
        return text?.includes('风景') ? text : null;
      },
      120,
    );
    expect(results).toContain('风景');
    const phase = () =>
      d.run<string | null>(
        "return document.querySelector('[data-testid=\"cls-phase\"]')?.getAttribute('data-phase') ?? null;",
      );
    await waitFor('the run to complete', async () => (await phase()) === 'complete', 120);
  });
});
