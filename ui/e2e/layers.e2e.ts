// 图层编辑 as a person drives it, against the real back end: a library picture with a stored layer
// document is marked, opened, edited with the mouse, the keys and the layers list, saved shortly
// after each edit (a refused save keeps the edit), exported into the library, as a PSD and through
// the PowerShell fake as an Illustrator file; a picture is split through the fake cloud with a
// reload in the middle of the job, one layer is drawn anew from a prompt, and another's lettering
// becomes a text layer, again across a reload.
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import Psd from '@webtoon/psd';
import type { Page, Route } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import type { LayerDocument } from '../src/layers/document';
import { solidLayerDocument } from './layerDocs';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const PWSH = fileURLToPath(new URL('../../tests/fakes/powershell/pwsh', import.meta.url));
/** What the PowerShell fake does on its next run ("ok", "warn", ...), and where it copies the scripts. */
const pwsh = mkdtempSync(join(tmpdir(), 'qv-layers-pwsh-'));
const pwshMode = (mode: string) => writeFileSync(join(pwsh, 'mode'), mode);

let cloud: FakeCloud;
const session = useSession({
  peers: async () => {
    cloud = await startFakeCloud();
    const env = {
      ...cloud.hostEnv,
      QUORVELLE_POWERSHELL: PWSH,
      FAKE_PWSH_MODE_FILE: join(pwsh, 'mode'),
      FAKE_PWSH_CAPTURE: join(pwsh, 'capture'),
    };
    return { env, args: cloud.hostArgs, stop: () => cloud.stop() };
  },
  seed: (host) => signIn(host, cloud),
});
let asset: Asset;
/** The picture split through the cloud, then edited by the cloud jobs. */
let picture: Asset;

/** A document of three solid layers, drawn by the page's own canvas. */
function makeDocument(page: Page): Promise<LayerDocument> {
  return solidLayerDocument(page, 400, 300, [
    ['bg', '背景', 0, 0, 400, 300, '#336699'],
    ['red', '红块', 40, 50, 100, 80, '#ff0000'],
    ['green', '绿块', 200, 120, 120, 90, '#00ff00'],
  ]);
}

/** Opens the editor of `a` from its library card. */
async function openEditor(page: Page, a: Asset): Promise<void> {
  await page.locator(`[data-testid="asset-card"][data-asset-id="${a.id}"]`).click();
  await page.getByTestId('detail-panel').getByRole('button', { name: '图层编辑' }).click();
  await page.getByTestId('layer-editor').waitFor();
}

const stored = async () =>
  (await invoke<{ document: LayerDocument; history?: { documents: unknown[] } } | null>(
    session.host,
    'layer_workspace_load',
    { assetId: asset.id },
  ))!;
const storedLayer = async (id: string) => (await stored()).document.layers.find((l) => l.id === id);
const editor = () => session.page.getByTestId('layer-editor');
const statusText = () => editor().getByTestId('layer-status').innerText();

interface StoredWorkspace {
  document: LayerDocument;
  pending: { layerId: string | null; request: Record<string, unknown> } | null;
  textPending: {
    allowCreate: boolean;
    idempotencyKey: string;
    layerId: string;
    image: { mime: string; base64: string };
  };
}
const loadPicture = () => invoke<StoredWorkspace>(session.host, 'layer_workspace_load', { assetId: picture.id });
const pictureLayer = async (id: string) => (await loadPicture()).document.layers.find((l) => l.id === id);

const UNDERSTAND = '/functions/v1/understand-proxy';
const TEXT_JOBS = '/rest/v1/understand_jobs';
/** Text recognition jobs sent to the cloud, and lookups of them. */
const textCounts = async () => ({
  creations: (await cloud.requests(UNDERSTAND)).length,
  lookups: (await cloud.requests(TEXT_JOBS)).length,
});

/** A solid picture as a PNG data URL, drawn by the page. */
const solidPng = (page: Page, width: number, height: number, color: string) =>
  page.evaluate(
    ({ width, height, color }) => {
      const c = document.createElement('canvas');
      c.width = width;
      c.height = height;
      const ctx = c.getContext('2d')!;
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, width, height);
      return c.toDataURL('image/png');
    },
    { width, height, color },
  );
const rowNames = () =>
  editor()
    .getByTestId('layer-row')
    .evaluateAll((rows) => rows.map((r) => (r.querySelector('.layer-name') as HTMLInputElement).value));

beforeAll(async () => {
  const [file] = copyPictures(join(session.host.dir, 'layers'), PICTURES.slice(0, 1));
  [asset] = await invoke<Asset[]>(session.host, 'import_files', { sources: [file], projectId: null });
  await invoke(session.host, 'layer_workspace_save', {
    assetId: asset.id,
    workspace: { document: await makeDocument(session.page) },
  });
  await session.page.reload();
  await session.page.getByTestId('library-screen').waitFor();
});

describe('图层编辑', () => {
  it('marks the asset and opens its layers from the detail panel', async () => {
    const { page } = session;
    const card = page.locator(`[data-testid="asset-card"][data-asset-id="${asset.id}"]`);
    await card.getByTestId('layer-badge').waitFor();
    await card.click();
    await page.getByTestId('detail-panel').getByRole('button', { name: '图层编辑' }).click();
    await editor().getByTestId('layer-stage').waitFor();
    // The list shows the top of the stack first.
    expect(await rowNames()).toEqual(['绿块', '红块', '背景']);
    await shoot(page, 'layer-editor');
  });

  it('moves a layer with the arrows (Shift ×10), by dragging and by its handle; each edit is saved', async () => {
    const { page } = session;
    await editor().locator('.layer-stage [data-layer-id="red"]').click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowDown');
    await expect.poll(async () => (await storedLayer('red'))?.x).toBe(41);
    expect((await storedLayer('red'))?.y).toBe(60);

    const stage = (await editor().getByTestId('layer-stage').boundingBox())!;
    const scale = stage.width / 400;
    const frame = (await editor().getByTestId('layer-frame').boundingBox())!;
    await page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height / 2);
    await page.mouse.down();
    await page.mouse.move(frame.x + frame.width / 2 + 40, frame.y + frame.height / 2 + 20, { steps: 5 });
    await page.mouse.up();
    await expect.poll(async () => (await storedLayer('red'))?.x).toBeCloseTo(41 + 40 / scale, -0.5);
    expect((await storedLayer('red'))?.y).toBeCloseTo(60 + 20 / scale, -0.5);

    const handle = (await editor().getByTestId('layer-resize').boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + 30, handle.y + 30, { steps: 5 });
    await page.mouse.up();
    await expect.poll(async () => (await storedLayer('red'))?.width).toBeGreaterThan(100);
    expect((await storedLayer('red'))?.height).toBeGreaterThan(80);
    // Every edit was one step of the stored undo list.
    expect((await stored()).history?.documents).toHaveLength(4);
  });

  it('puts a dragged layer back on Esc and stays open', async () => {
    const { page } = session;
    const before = (await storedLayer('red'))!;
    const frame = (await editor().getByTestId('layer-frame').boundingBox())!;
    const picture = editor().locator('.layer-stage [data-layer-id="red"]');
    const shown = (await picture.boundingBox())!;
    await page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height / 2);
    await page.mouse.down();
    await page.mouse.move(frame.x + frame.width / 2 + 60, frame.y + frame.height / 2 + 30, { steps: 5 });
    expect((await picture.boundingBox())!.x).toBeGreaterThan(shown.x + 30);
    await page.keyboard.press('Escape');
    await page.mouse.up();
    expect(await editor().isVisible()).toBe(true);
    expect(await picture.boundingBox()).toEqual(shown);
    // The next edit starts from where the layer was: the drag was never kept.
    await page.keyboard.press('ArrowRight');
    await expect.poll(async () => (await storedLayer('red'))?.x).toBe(before.x + 1);
    expect((await storedLayer('red'))?.y).toBe(before.y);
  });

  it('hides, fades, renames and restacks from the list, and undoes and redoes with the keys', async () => {
    const { page } = session;
    await editor().getByRole('checkbox', { name: '显示 绿块' }).uncheck();
    await editor().getByRole('spinbutton', { name: '不透明度 红块' }).fill('50');
    const name = editor().locator('[data-layer-id="red"] .layer-name');
    await name.fill('红色方块');
    await name.press('Enter');
    await editor().getByRole('button', { name: '上移 红色方块' }).click();
    await expect.poll(rowNames).toEqual(['红色方块', '绿块', '背景']);
    await expect.poll(async () => (await stored()).document.layers.map((l) => l.id)).toEqual(['bg', 'green', 'red']);
    const red = await storedLayer('red');
    expect([red?.name, red?.opacity, (await storedLayer('green'))?.visible]).toEqual(['红色方块', 0.5, false]);

    await editor().focus();
    await page.keyboard.press('Control+z');
    await expect.poll(rowNames).toEqual(['绿块', '红色方块', '背景']);
    await page.keyboard.press('Control+z');
    await expect.poll(rowNames).toEqual(['绿块', '红块', '背景']);
    await page.keyboard.press('Control+Shift+z');
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(rowNames).toEqual(['红色方块', '绿块', '背景']);
    await expect.poll(async () => (await stored()).document.layers.map((l) => l.id)).toEqual(['bg', 'green', 'red']);
  });

  it('deletes the chosen layer with Delete, but never the background', async () => {
    const { page } = session;
    // A click beside the picture lets go of the chosen layer, then a click on one chooses it.
    await editor()
      .locator('.layer-stage-box')
      .click({ position: { x: 5, y: 5 } });
    await editor().locator('.layer-stage [data-layer-id="red"]').click();
    await page.keyboard.press('Delete');
    await expect.poll(rowNames).toEqual(['绿块', '背景']);
    await editor()
      .locator('.layer-stage [data-layer-id="bg"]')
      .click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Delete');
    await expect.poll(async () => (await stored()).document.layers.map((l) => l.id)).toEqual(['bg', 'green']);
    expect(await rowNames()).toEqual(['绿块', '背景']);
  });

  it('keeps an edit the back end refuses to save, and saves it with the next edit', async () => {
    const { page } = session;
    // The save reaches the real back end as a record it must refuse.
    const broken = async (route: Route) => {
      const body = JSON.parse(route.request().postData() ?? '{}') as {
        workspace: { document: { schemaVersion: number } };
      };
      body.workspace.document.schemaVersion = 2;
      await route.continue({ postData: JSON.stringify(body) });
    };
    await page.route('**/invoke/layer_workspace_save', broken);
    await editor().getByRole('checkbox', { name: '显示 绿块' }).check();
    await expect
      .poll(() => editor().getByTestId('layer-save-error').innerText())
      .toBe('保存失败：分层工程数据无效或超出大小限制');
    await shoot(page, 'layer-editor-refused-save');
    expect(await editor().getByRole('checkbox', { name: '显示 绿块' }).isChecked()).toBe(true);
    expect((await storedLayer('green'))?.visible).toBe(false);
    await page.unroute('**/invoke/layer_workspace_save', broken);
    await editor().getByRole('spinbutton', { name: '不透明度 绿块' }).fill('80');
    await expect.poll(async () => (await storedLayer('green'))?.opacity).toBe(0.8);
    expect((await storedLayer('green'))?.visible).toBe(true);
    await expect.poll(() => editor().getByTestId('layer-save-error').count()).toBe(0);
  });
});

describe('exports', () => {
  it('puts the flattened picture into the library with its layers', async () => {
    const before = await invoke<string[]>(session.host, 'layer_workspace_asset_ids');
    await editor().getByRole('button', { name: '导出到素材库' }).click();
    await expect
      .poll(() => editor().getByTestId('layer-status').innerText())
      .toContain('合成图片已保存到素材库，并保留可编辑图层');
    const after = await invoke<string[]>(session.host, 'layer_workspace_asset_ids');
    const made = after.filter((id) => !before.includes(id));
    expect(made).toHaveLength(1);
    const [copy] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: made });
    expect(copy.name).toBe(`${asset.name}-分层编辑`);
    expect([copy.width, copy.height]).toEqual([400, 300]);
  });

  it('writes a PSD with every layer to the chosen path', async () => {
    const { page } = session;
    const path = join(session.host.dir, '导出.psd');
    await queueDialog(session.host, path);
    await editor().getByRole('button', { name: '导出 PSD' }).click();
    await expect.poll(() => editor().getByTestId('layer-status').innerText()).toContain(`PSD 工程已导出：${path}`);
    await shoot(page, 'layer-editor-psd');
    const bytes = readFileSync(path);
    const psd = Psd.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    expect([psd.width, psd.height]).toEqual([400, 300]);
    const layers = [...psd.layers].reverse();
    expect(layers.map((l) => l.name)).toEqual(['背景', '绿块']);
    expect(layers.map((l) => Math.round(l.opacity))).toEqual([255, 204]);
    // The green layer's pixels are green.
    const pixels = await layers[1].composite(false);
    expect([pixels[0], pixels[1], pixels[2]]).toEqual([0, 255, 0]);
  });

  it('turns a layer into editable text that the PSD keeps as text', async () => {
    const { page } = session;
    await editor()
      .locator('.layer-stage-box')
      .click({ position: { x: 5, y: 5 } });
    await editor().locator('.layer-stage [data-layer-id="green"]').click();
    await editor().getByRole('button', { name: '转为文字图层' }).click();
    const content = editor().getByRole('textbox', { name: '文字内容' });
    await content.fill('你好\nQuorvelle');
    await content.blur();
    await expect.poll(async () => (await storedLayer('green'))?.text?.content).toBe('你好\nQuorvelle');
    const fonts = await editor().getByRole('combobox', { name: '字体' }).locator('option').allInnerTexts();
    expect(fonts.length).toBeGreaterThan(0);
    expect(fonts).toContain((await storedLayer('green'))?.text?.fontFamily);
    await shoot(page, 'layer-editor-text');

    const path = join(session.host.dir, '文字.psd');
    await queueDialog(session.host, path);
    await editor().getByRole('button', { name: '导出 PSD' }).click();
    await expect.poll(() => editor().getByTestId('layer-status').innerText()).toContain(`PSD 工程已导出：${path}`);
    const bytes = readFileSync(path);
    const psd = Psd.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    expect([...psd.layers].reverse()[1].text).toBe('你好\rQuorvelle');

    // Back to the picture: the text is kept aside and comes back.
    await editor().getByRole('button', { name: '恢复原图片层' }).click();
    await expect.poll(async () => (await storedLayer('green'))?.textBackup?.content).toBe('你好\nQuorvelle');
    expect((await storedLayer('green'))?.text).toBeNull();
  });

  it('has Illustrator build the file and shows its warnings, or a success line', async () => {
    const { page } = session;
    pwshMode('ok');
    const path = join(session.host.dir, '导出.ai');
    await queueDialog(session.host, path);
    await editor().getByRole('button', { name: '导出 AI' }).click();
    await expect.poll(statusText).toContain(`AI 工程已导出：${path}`);
    expect(readFileSync(path, 'latin1').startsWith('%PDF-')).toBe(true);
    // The script Illustrator ran carries the document as edited: its layers by name.
    const script = readFileSync(join(pwsh, 'capture', 'export.jsx'), 'utf8');
    expect(script).toContain('"name":"背景"');
    expect(script).toContain('"name":"绿块"');

    pwshMode('warn');
    const second = join(session.host.dir, '提示.ai');
    await queueDialog(session.host, second);
    await editor().getByRole('button', { name: '导出 AI' }).click();
    await expect.poll(statusText).toBe('字体未匹配，请在 Illustrator 中检查：Missing Font');
    await shoot(page, 'layer-editor-ai-warnings');

    // Illustrator failing leaves the file written before as it was.
    pwshMode('fail');
    await queueDialog(session.host, path);
    await editor().getByRole('button', { name: '导出 AI' }).click();
    await expect.poll(statusText).toContain('AI 导出失败，请确认 Illustrator 已安装且能正常启动。');
    expect(readFileSync(path, 'latin1').startsWith('%PDF-')).toBe(true);
  });

  it('closes with Esc', async () => {
    await session.page.keyboard.press('Escape');
    await expect.poll(() => editor().count()).toBe(0);
  });
});

describe('拆分', () => {
  it('splits a picture once, even when the page reloads while the job runs', async () => {
    const { page } = session;
    const [file] = copyPictures(join(session.host.dir, 'split'), PICTURES.slice(1, 2));
    [picture] = await invoke<Asset[]>(session.host, 'import_files', { sources: [file], projectId: null });
    // Jobs made from now on answer three polls with "running", then deliver this document.
    await cloud.ask(`layer-job 3 ${JSON.stringify({ document: await makeDocument(page) })}`);
    await page.reload();
    await page.getByTestId('library-screen').waitFor();
    await openEditor(page, picture);
    await editor().getByTestId('layer-empty').waitFor();
    await editor().getByRole('button', { name: '拆分' }).click();
    await expect.poll(() => editor().getByTestId('layer-status').innerText()).toContain('正在拆分图层');
    await shoot(page, 'layer-editor-splitting');
    await editor().getByRole('button', { name: '拆分' }).click();
    await expect
      .poll(() => editor().getByTestId('layer-status').innerText())
      .toContain('这张图片正在拆分，请等待当前拆分完成');
    const pending = await invoke<{ pending: { request: { idempotency_key: string } } }>(
      session.host,
      'layer_workspace_load',
      { assetId: picture.id },
    );
    expect(pending.pending.request.idempotency_key).toMatch(/^layers-[0-9a-f-]{36}$/);

    // The page forgets everything; the job is found again by the key kept in the workspace.
    await page.reload();
    await page.getByTestId('library-screen').waitFor();
    await openEditor(page, picture);
    await expect.poll(rowNames, { timeout: 60_000 }).toEqual(['绿块', '红块', '背景']);
    expect(JSON.parse(await cloud.ask(`layer-counts`))).toEqual({ jobs: 1, creations: 1 });
    const load = () =>
      invoke<{ pending: unknown; document: LayerDocument }>(session.host, 'layer_workspace_load', {
        assetId: picture.id,
      });
    await expect.poll(async () => (await load()).pending).toBeNull();
    expect((await load()).document.layers).toHaveLength(3);
    await shoot(page, 'layer-editor-split');
  });
});

describe('重新生成', () => {
  it('draws one layer anew from a prompt through a job kept first and created once', async () => {
    const { page } = session;
    const blue = await solidPng(page, 100, 80, '#0000ff');
    await cloud.ask(`layer-job 1 ${JSON.stringify({ image: blue })}`);
    const before = await pictureLayer('red');
    await editor().locator('.layer-stage [data-layer-id="red"]').click();
    await editor().getByRole('textbox', { name: '重新生成描述' }).fill('  换成蓝色的方块 ');
    await editor().getByRole('button', { name: '重新生成' }).click();
    await expect.poll(statusText).toContain('正在重新生成图层');
    const { pending } = await loadPicture();
    expect(pending?.layerId).toBe('red');
    expect(pending?.request).toMatchObject({
      service: 'image_layer_edit',
      prompt: '换成蓝色的方块',
      layer_options: { operation: 'edit', size: '2K' },
    });
    // One job at a time per picture.
    await editor().getByRole('button', { name: '拆分' }).click();
    await expect.poll(statusText).toContain('图层正在重新生成，请等待当前任务完成');

    await expect.poll(async () => (await pictureLayer('red'))?.dataUrl, { timeout: 30_000 }).toBe(blue);
    const after = await pictureLayer('red');
    expect([after?.x, after?.y, after?.width, after?.height]).toEqual([
      before?.x,
      before?.y,
      before?.width,
      before?.height,
    ]);
    expect((await loadPicture()).pending).toBeNull();
    expect(JSON.parse(await cloud.ask('layer-counts'))).toEqual({ jobs: 2, creations: 2 });
    await expect.poll(statusText).toContain('图层已重新生成');
    await shoot(page, 'layer-editor-regenerated');
  });
});

describe('识别文字', () => {
  it("turns a layer's lettering into a text layer in the same box, created once across a reload", async () => {
    const { page } = session;
    const before = await pictureLayer('green');
    await editor().locator('.layer-stage [data-layer-id="green"]').click();
    await editor().getByRole('button', { name: '识别文字' }).click();
    await expect.poll(statusText).toContain('正在识别文字');
    const { textPending } = await loadPicture();
    expect(textPending.idempotencyKey).toMatch(/^layer-text-[0-9a-f-]{36}$/);
    expect([textPending.layerId, textPending.allowCreate, textPending.image.mime]).toEqual([
      'green',
      true,
      'image/jpeg',
    ]);
    // The picture sent is the layer at its box size over grey: a green JPEG of 120 × 90.
    const sent = await page.evaluate(async (base64) => {
      const img = new Image();
      img.src = `data:image/jpeg;base64,${base64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d')!;
      ctx.drawImage(img, 0, 0);
      return { width: c.width, height: c.height, middle: [...ctx.getImageData(60, 45, 1, 1).data.slice(0, 3)] };
    }, textPending.image.base64);
    expect([sent.width, sent.height]).toEqual([120, 90]);
    expect(sent.middle[1]).toBeGreaterThan(200);
    await expect.poll(async () => (await textCounts()).creations).toBe(1);
    const [created] = (await cloud.requests(UNDERSTAND)).map((b) => JSON.parse(b) as Record<string, unknown>);
    expect(created).toMatchObject({
      action: 'create',
      operation: 'caption',
      idempotency_key: textPending.idempotencyKey,
      image: textPending.image,
    });

    // The page forgets everything; the job is looked up again by its key and never sent anew.
    await page.reload();
    await page.getByTestId('library-screen').waitFor();
    await openEditor(page, picture);
    await expect.poll(statusText).toContain('正在识别文字');
    const lookups = (await textCounts()).lookups;
    await expect.poll(async () => (await textCounts()).lookups).toBeGreaterThan(lookups);
    const result = { text: '新品上市\n限时优惠', color: '#ff3300', bold: true, alignment: 'center' };
    // The next lookup finds the job done.
    await cloud.script(TEXT_JOBS, [
      {
        status: 200,
        body: [{ status: 'succeeded', result_text: JSON.stringify(result), error_code: null, safe_message: null }],
      },
    ]);

    await expect
      .poll(async () => (await pictureLayer('green'))?.text?.content, { timeout: 30_000 })
      .toBe('新品上市\n限时优惠');
    const after = await pictureLayer('green');
    expect(after?.text).toMatchObject({ color: '#ff3300', bold: true, align: 'center' });
    expect([after?.x, after?.y, after?.width, after?.height]).toEqual([
      before?.x,
      before?.y,
      before?.width,
      before?.height,
    ]);
    expect(after?.dataUrl).toBe(before?.dataUrl);
    expect((await loadPicture()).textPending).toBeNull();
    expect((await textCounts()).creations).toBe(1);
    await expect.poll(statusText).toContain('文字识别完成');
    await shoot(page, 'layer-editor-recognised');
  });

  it('refuses a layer whose picture is over 1 MB before keeping or sending anything', async () => {
    const { page } = session;
    // A layer of noise does not shrink below 1 MB as a JPEG.
    const noise = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 1600;
      c.height = 1600;
      const ctx = c.getContext('2d')!;
      const data = ctx.createImageData(1600, 1600);
      for (let i = 0; i < data.data.length; i++) data.data[i] = i % 4 === 3 ? 255 : Math.floor(Math.random() * 256);
      ctx.putImageData(data, 0, 0);
      return c.toDataURL('image/png');
    });
    await editor().getByRole('button', { name: '关闭' }).click();
    await expect.poll(() => editor().count()).toBe(0);
    const ws = await loadPicture();
    const layer = {
      id: 'noise',
      name: '噪点',
      background: false,
      visible: false,
      x: 0,
      y: 0,
      width: 1600,
      height: 1600,
      opacity: 1,
      dataUrl: noise,
    };
    await invoke(session.host, 'layer_workspace_save', {
      assetId: picture.id,
      workspace: { ...ws, document: { ...ws.document, layers: [...ws.document.layers, layer] } },
    });
    await openEditor(page, picture);
    const counts = await textCounts();
    await editor().locator('[data-testid="layer-row"][data-layer-id="noise"] .layer-name').click();
    await editor().getByRole('button', { name: '识别文字' }).click();
    await expect.poll(statusText).toBe('文字识别图片超过 1 MB，请先缩小图层');
    expect((await loadPicture()).textPending).toBeFalsy();
    expect(await textCounts()).toEqual(counts);
  });
});
