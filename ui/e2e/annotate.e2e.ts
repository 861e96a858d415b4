// Marking up a picture as a person does, in Chromium against the real back end: marks drawn,
// named, undone and redone, kept as a new picture whose "标注" section lists them; a picture
// too large to keep after mark-up refused before it is read; and a mark-up handed to a Codex turn
// as a reference, which the turn's generation record then shows and loads back onto the canvas.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { AnalysisRecord, Asset, GenerationSessionDetails, ProjectImportResult } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';
import { dragOnto } from './drag';
import { addDraft, codexTurn, lastDraft, Peers, statusOf, Turns, turnCard } from './generationPeers';
import { copyPictures, PICTURES } from './pictures';

const PROJECT = '标注画板';
let peers: Peers;
let picture: Asset;
const board = { projectId: '' };

const session = useSession({
  peers: async () => {
    peers = new Peers();
    await peers.start();
    return { env: peers.env(), stop: () => peers.stop() };
  },
  seed: async (host) => {
    const [file] = copyPictures(join(host.dir, 'pics'), [PICTURES.find((p) => p.endsWith('grub-16x9.png'))!]);
    [picture] = await invoke<Asset[]>(host, 'import_files', { sources: [file], projectId: null });
    board.projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  },
});

const card = (page: Page, name: string) => page.locator(`[data-testid="asset-card"][data-name="${name}"]`);
const editor = () => session.page.getByTestId('annotate');
const markTokens = () => editor().getByTestId('annotate-marks').locator('.mark-token').allInnerTexts();

async function openEditor(a: Asset) {
  const { page } = session;
  await card(page, a.name).click();
  await expect.poll(() => page.getByTestId('detail-name').innerText()).toBe(a.name);
  await page.getByTestId('detail-annotate').click();
  await editor().getByTestId('annotate-canvas').waitFor();
}

/** Drags on the editor's canvas between two fractions of its size. */
async function drawOn(from: [number, number], to: [number, number]) {
  const { page } = session;
  const box = (await editor().getByTestId('annotate-canvas').boundingBox())!;
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * ((from[0] + to[0]) / 2), box.y + box.height * ((from[1] + to[1]) / 2));
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1]);
  await page.mouse.up();
}

const tool = (name: string) => editor().getByRole('toolbar').getByRole('button', { name, exact: true }).click();

describe('the annotation editor', () => {
  it('keeps a marked-up picture as a new one whose marks are read back by name', async () => {
    const { page } = session;
    await openEditor(picture);
    await tool('矩形');
    await drawOn([0.2, 0.2], [0.5, 0.5]);
    await editor().getByLabel('标记文字').fill('红色屋顶');
    await tool('编号');
    await drawOn([0.7, 0.3], [0.7, 0.3]);
    await expect.poll(markTokens).toEqual(['红色屋顶', '1']);

    // Undo and redo by keys; a chosen mark goes with Delete and comes back with undo.
    await tool('选择');
    await page.keyboard.press('Control+z');
    await expect.poll(markTokens).toEqual(['红色屋顶']);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(markTokens).toEqual(['红色屋顶', '1']);
    await drawOn([0.7, 0.3], [0.7, 0.3]);
    await expect.poll(() => editor().getByLabel('标记文字').inputValue()).toBe('1');
    await page.keyboard.press('Delete');
    await expect.poll(markTokens).toEqual(['红色屋顶']);
    await page.keyboard.press('Control+z');
    await expect.poll(markTokens).toEqual(['红色屋顶', '1']);
    // A move is one step too.
    await drawOn([0.2, 0.35], [0.3, 0.45]);
    await page.keyboard.press('Control+z');
    await expect.poll(markTokens).toEqual(['红色屋顶', '1']);
    await shoot(page, 'annotate-editor');

    await page.keyboard.press('Control+s');
    await editor().waitFor({ state: 'detached' });
    // The kept picture is the one the detail now shows.
    await expect.poll(() => page.getByTestId('detail-name').innerText()).toBe(`${picture.name}-标注`);
    const [kept] = await invoke<Asset[]>(session.host, 'search_assets', {
      query: `${picture.name}-标注`,
      projectId: null,
      limit: 50,
    });
    expect(kept).toMatchObject({ source: 'annotation', width: picture.width, height: picture.height });
    const analyses = await invoke<AnalysisRecord[]>(session.host, 'list_analyses_by_asset', { assetId: kept.id });
    const doc = JSON.parse(analyses.find((x) => x.kind === 'annotation')!.payload) as {
      shapes: { type: string; token: string }[];
    };
    expect(doc.shapes.map((s) => [s.type, s.token])).toEqual([
      ['rect', '红色屋顶'],
      ['marker', '1'],
    ]);

    // The marks' names are read back as the picture's "标注" section.
    await page.getByTestId('open-prompted').click();
    const view = page.getByTestId('prompted-view');
    const row = view.getByTestId('prompted-row').filter({ hasText: kept.name });
    await expect.poll(() => row.innerText()).toContain('红色屋顶');
    await shoot(page, 'annotate-kept');
    await view.getByRole('button', { name: '关闭' }).click();
  });

  it('refuses a picture whose mark-up the library could not keep, before reading it', async () => {
    const { page } = session;
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(session.host.libraryRoot, 'library.db'),
      `UPDATE assets SET width = 40000 WHERE id = '${picture.id}'`,
    ]);
    await page.reload();
    await card(page, picture.name).click();
    await page.getByTestId('detail-annotate').click();
    await expect
      .poll(() => editor().getByTestId('annotate-error').innerText())
      .toBe(`图片尺寸 40000 × ${picture.height} 超出标注能保存的上限（每边 32768 像素，共 1 亿像素）`);
    expect(await editor().getByRole('button', { name: '保存到素材库' }).isDisabled()).toBe(true);
    await shoot(page, 'annotate-refused');
    await page.keyboard.press('Escape');
    await editor().waitFor({ state: 'detached' });
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(session.host.libraryRoot, 'library.db'),
      `UPDATE assets SET width = ${picture.width} WHERE id = '${picture.id}'`,
    ]);
    await page.reload();
  });

  it('hands a mark-up to a Codex turn as a reference, which its generation record shows', async () => {
    const { page } = session;
    await openEditor(picture);
    await tool('箭头');
    await drawOn([0.1, 0.8], [0.4, 0.5]);
    await editor().getByLabel('标记文字').fill('看这里');
    await editor().getByLabel('参考项目').selectOption({ label: PROJECT });
    await editor().getByRole('button', { name: '用作参考' }).click();

    // The project's canvas opens with a prompt card holding the mark-up as its one reference.
    await page.getByTestId('canvas-screen').waitFor();
    const draft = page.getByTestId('prompt-draft');
    await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
    const turns = new Turns(session, board.projectId);
    // The mark-up has no library row: it never becomes a card.
    expect((await turns.snapshot()).nodes.filter((n) => n.kind === 'asset')).toEqual([]);
    peers.codexSays(codexTurn(['按标注改好了']));
    await draft.getByTestId('prompt-input').fill('按箭头修改');
    await draft.getByTestId('prompt-input').press('Control+Enter');
    await expect.poll(async () => (await turns.list()).length).toBe(1);
    const [turn] = await turns.list();
    await expect.poll(() => statusOf(turnCard(page, turn))).toBe('已完成');
    const [out] = await turns.outputs(turn);

    const history = await invoke<GenerationSessionDetails>(session.host, 'generation_history', {
      assetId: out.assetId,
      projectId: null,
    });
    const ref = history.turns[0].ref_assets![0];
    expect(ref.id).toMatch(/^anno:/);
    expect(ref.sections?.find((s) => s.title === '标注')?.body).toContain('看这里');

    // In the library, the output's 生成记录 shows the reference with its marks.
    await page.getByRole('button', { name: '素材库' }).click();
    const [now] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: [out.assetId] });
    await card(page, now.name).click();
    await page.getByTestId('detail-history').click();
    const dialog = page.getByTestId('generation-history');
    await expect.poll(() => dialog.getByTestId('history-ref').innerText()).toContain('标注：');
    expect(await dialog.getByTestId('history-ref').innerText()).toContain('看这里');
    await shoot(page, 'annotate-in-history');

    // 载入到画板: the turn comes back as a prompt card with the same prompt and reference.
    await dialog.getByLabel('载入项目').selectOption({ label: PROJECT });
    await dialog.getByRole('button', { name: '载入到画板' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    const loaded = page.getByTestId('prompt-draft');
    await expect.poll(() => loaded.getByTestId('prompt-input').inputValue()).toBe('按箭头修改');
    await expect.poll(() => loaded.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
    await shoot(page, 'history-loaded-on-canvas');
    // Run again, it hands the same marked-up file to Codex.
    peers.codexSays(codexTurn(['再来一次']));
    await loaded.getByTestId('prompt-input').press('Control+Enter');
    await expect.poll(async () => (await turns.list()).length).toBe(2);
    const again = (await turns.list())[1];
    await expect.poll(() => statusOf(turnCard(page, again))).toBe('已完成');
    const [out2] = await turns.outputs(again);
    const second = await invoke<GenerationSessionDetails>(session.host, 'generation_history', {
      assetId: out2.assetId,
      projectId: null,
    });
    expect(second.turns[0].references).toEqual(history.turns[0].references);
  });

  it('marks up a prompt card’s reference and adds the mark-up to that card', async () => {
    const { page } = session;
    await invoke(session.host, 'add_assets_to_project', { projectId: board.projectId, assetIds: [picture.id] });
    const tile = page.locator(`[data-testid="library-tile"][title="${picture.name}"]`);
    await tile.waitFor();
    await addDraft(page, '参考图上的标注');
    const draft = lastDraft(page);
    await dragOnto(page, tile, draft);
    await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
    await draft.getByTestId('prompt-options').click();
    await page.getByTestId('gen-ref-annotate').click();
    await editor().getByTestId('annotate-canvas').waitFor();
    await tool('椭圆');
    await drawOn([0.3, 0.3], [0.6, 0.6]);
    // Opened from a card, the mark-up goes to that card: no project is asked for.
    expect(await editor().getByLabel('参考项目').count()).toBe(0);
    await editor().getByRole('button', { name: '用作参考' }).click();
    await editor().waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('gen-loose-list').locator('li').count()).toBe(1);
    await shoot(page, 'reference-marked-up');
    await page.getByRole('button', { name: '完成' }).click();
    await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 2');
  });

  it('marks up a picture card of the canvas and hands the mark-up to a new prompt card', async () => {
    const { page } = session;
    const tile = page.locator(`[data-testid="library-tile"][title="${picture.name}"]`);
    await tile.waitFor();
    const pictures = page.getByTestId('card-asset');
    const before = await pictures.count();
    await dragOnto(page, tile, page.locator('.react-flow__pane'), { x: 150, y: 120 });
    await expect.poll(() => pictures.count()).toBe(before + 1);
    await pictures
      .last()
      .locator('xpath=ancestor-or-self::*[@data-card-id][1]')
      .getByRole('button', { name: '卡片菜单' })
      .click();
    await page.getByTestId('card-menu').getByRole('menuitem', { name: '标注…' }).click();
    await editor().getByTestId('annotate-canvas').waitFor();
    await tool('矩形');
    await drawOn([0.2, 0.2], [0.5, 0.5]);
    const drafts = await page.getByTestId('prompt-draft').count();
    await editor().getByRole('button', { name: '用作参考' }).click();
    await editor().waitFor({ state: 'detached' });
    // A new prompt card of this canvas holds the marked-up file as its one reference; the file has
    // no library row, so no picture card is added for it.
    await expect.poll(() => page.getByTestId('prompt-draft').count()).toBe(drafts + 1);
    await expect.poll(() => lastDraft(page).getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
    expect(await pictures.count()).toBe(before + 1);
    await shoot(page, 'canvas-card-marked-up');
  });
});
