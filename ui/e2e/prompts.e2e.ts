// The prompts of pictures as a person keeps them, in Chromium against the real back end: new
// prompts in the detail panel, a pack of two pictures, a role change, an unlink, a delete that
// asks, and one prompt for a whole selection.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/extra';
import type { Asset, CanvasSnapshot, LinkedPrompt } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

// Three pictures with different bytes, so that the library keeps each.
const THREE = PICTURES.filter(
  (p, i, all) =>
    all.findIndex(
      (q) =>
        createHash('sha256').update(readFileSync(q)).digest('hex') ===
        createHash('sha256').update(readFileSync(p)).digest('hex'),
    ) === i,
).slice(0, 3);

let assets: Asset[] = [];
let projectId = '';
const session = useSession({
  clipboard: true,
  seed: async (host) => {
    const files = copyPictures(join(host.dir, 'prompts'), THREE);
    assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
    projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '海报' })).project.id;
  },
});

const card = (a: Asset) => session.page.locator(`[data-testid="asset-card"][data-name="${a.name}"]`);
const section = () => session.page.getByTestId('detail-prompts');
const listed = (a: Asset) => invoke<LinkedPrompt[]>(session.host, 'list_prompts_by_asset', { assetId: a.id });
const shownTitles = () => section().locator('.prompt-title').allInnerTexts();

/** Opens a picture's detail and keeps a new prompt for it. */
async function newPrompt(a: Asset, title: string, body: string, role: string) {
  const { page } = session;
  await card(a).click();
  await expect.poll(() => page.getByTestId('detail-name').innerText()).toBe(a.name);
  await section().getByTestId('prompt-new').click();
  await section().getByLabel('提示词标题').fill(title);
  await section().getByLabel('提示词内容').fill(body);
  await section().getByLabel('提示词角色').selectOption(role);
  await section().getByRole('button', { name: '保存' }).click();
  await expect.poll(shownTitles).toContain(title);
}

/** A selection action, from the bar or from its "更多" menu when the bar is narrow. */
async function selectionAction(testId: string) {
  const { page } = session;
  const button = page.getByTestId(testId);
  if (!(await button.isVisible())) await page.getByRole('button', { name: '更多 ▾' }).click();
  await button.click();
}

describe('prompts', () => {
  it('keeps a main prompt on two pictures and packs them in the order they were picked', async () => {
    const { page } = session;
    const [a, b] = assets;
    await newPrompt(a, '甲', 'A body', 'main');
    await newPrompt(b, '乙', 'B body', 'main');
    await shoot(page, 'prompts-detail');

    // B was picked first: the pack follows the picking order.
    await card(b).click();
    await card(a).click({ modifiers: ['Control'] });
    await selectionAction('selection-pack');
    const pack = page.getByTestId('prompt-pack');
    await expect.poll(() => pack.getByTestId('pack-prompt').innerText()).toBe('B body\n\n---\n\nA body');
    await expect.poll(() => pack.getByTestId('pack-refs').locator('img').count()).toBe(2);
    // The references are the pictures themselves, loaded through the back end.
    await expect
      .poll(() =>
        pack.locator('img').evaluateAll((imgs) => imgs.every((i) => (i as HTMLImageElement).naturalWidth > 0)),
      )
      .toBe(true);
    await shoot(page, 'prompt-pack');
    await pack.getByRole('button', { name: '复制' }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('B body\n\n---\n\nA body');
    await pack.getByRole('button', { name: '关闭' }).click();

    // A picture without a main prompt gives the placeholder.
    await card(assets[2]).click();
    await selectionAction('selection-pack');
    await expect
      .poll(() => page.getByTestId('pack-prompt').innerText())
      .toBe('（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）');
    await page.getByTestId('prompt-pack').getByRole('button', { name: '关闭' }).click();
  });

  it('changes a role, unlinks and deletes after asking', async () => {
    const { page } = session;
    const [a, b] = assets;
    await newPrompt(a, '丙', 'C body', 'ref');
    expect(await shownTitles()).toEqual(['甲', '丙']);

    // A role change moves the link to the end, as the back end lists it.
    await section().locator('[data-testid="prompt-item"]').first().getByLabel('改角色').selectOption('desc');
    await expect.poll(shownTitles).toEqual(['丙', '甲']);
    expect((await listed(a)).map((p) => [p.title, p.role])).toEqual([
      ['丙', 'ref'],
      ['甲', 'desc'],
    ]);

    // Unlink: the prompt stays and can be linked again.
    await section().locator('[data-testid="prompt-item"]').first().getByRole('button', { name: '解除' }).click();
    await expect.poll(shownTitles).toEqual(['甲']);

    // Delete asks, then leaves every picture; the cancelled ask changes nothing.
    await newPrompt(b, '乙2', 'shared', 'ref');
    const shared = (await listed(b)).find((p) => p.title === '乙2')!;
    await invoke(session.host, 'link_prompt', { assetId: a.id, promptId: shared.id, role: 'ref' });
    await card(a).click();
    await expect.poll(shownTitles).toEqual(['甲', '乙2']);
    const item = section().locator('[data-testid="prompt-item"]').nth(1);
    await item.getByRole('button', { name: '删除' }).click();
    await page.getByTestId('prompt-delete-dialog').getByRole('button', { name: '取消' }).click();
    expect((await listed(a)).length).toBe(2);
    await item.getByRole('button', { name: '删除' }).click();
    await shoot(page, 'prompt-delete');
    await page.getByTestId('prompt-delete-dialog').getByRole('button', { name: '删除' }).click();
    await expect.poll(shownTitles).toEqual(['甲']);
    expect((await listed(b)).map((p) => p.title)).toEqual(['乙']);
  });

  it('links one new prompt to each selected picture and reuses one picture’s prompt on the others', async () => {
    const { page } = session;
    const [a, b, c] = assets;
    await card(a).click();
    await card(b).click({ modifiers: ['Control'] });
    await card(c).click({ modifiers: ['Control'] });
    await selectionAction('selection-prompts');
    const dialog = page.getByTestId('selection-prompts');
    await dialog.getByLabel('提示词内容').fill('for all three');
    await dialog.getByRole('button', { name: '新建并关联' }).click();
    await expect.poll(() => dialog.getByTestId('link-outcome').innerText()).toContain('已关联 3 张图片');
    for (const x of [a, b, c]) expect((await listed(x)).map((p) => p.body)).toContain('for all three');

    // B's main prompt, reused on A and C with its role.
    const reuse = dialog.getByTestId('reuse-item').filter({ hasText: 'B body' });
    await reuse.getByRole('button', { name: '用于其他图片' }).click();
    await expect.poll(() => dialog.getByTestId('link-outcome').innerText()).toContain('已关联 2 张图片');
    await shoot(page, 'selection-prompts');
    for (const x of [a, c]) {
      expect((await listed(x)).at(-1)).toMatchObject({ body: 'B body', role: 'main' });
    }
    await dialog.getByRole('button', { name: '关闭' }).click();
  });

  it('generates from a pack: a prompt card on the chosen project with the pictures linked in', async () => {
    const { page } = session;
    const [a, b] = assets;
    await page.getByTestId('asset-card').first().waitFor();
    await card(b).click();
    await card(a).click({ modifiers: ['Control'] });
    await selectionAction('selection-pack');
    const pack = page.getByTestId('prompt-pack');
    await expect.poll(() => pack.getByTestId('pack-prompt').innerText()).toContain('B body');
    const prompt = await pack.getByTestId('pack-prompt').innerText();
    // No canvas is open in the library: the project is asked for first.
    expect(await pack.getByRole('button', { name: '用于生成' }).isDisabled()).toBe(true);
    await pack.getByLabel('生成项目').selectOption({ label: '海报' });
    await pack.getByRole('button', { name: '用于生成' }).click();

    const snapshot = () => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
    await expect.poll(async () => (await snapshot()).edges.length).toBe(2);
    const snap = await snapshot();
    const draft = snap.nodes.find((n) => n.kind === 'prompt')!;
    expect(JSON.parse(draft.payloadJson)).toMatchObject({ text: prompt });
    const linked = snap.edges.filter((e) => e.toNodeId === draft.id).map((e) => e.fromNodeId);
    const refAssets = snap.nodes.filter((n) => linked.includes(n.id)).map((n) => n.assetId);
    expect(refAssets.sort()).toEqual([a.id, b.id].sort());
    await page.getByTestId('prompt-draft').waitFor();
    await shoot(page, 'pack-on-canvas');
  });

  it('keeps a caption as a description prompt of its picture', async () => {
    const { page } = session;
    const c = assets[2];
    const text = '- **主体**：一座雪山\n- **光影**：清晨侧光';
    const payload = JSON.stringify({
      schema_version: 1,
      text,
      sections: [
        { id: 's1', title: '主体', body: '一座雪山' },
        { id: 's2', title: '光影', body: '清晨侧光' },
      ],
    });
    // A caption as a describe of an earlier run left it.
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(session.host.libraryRoot, 'library.db'),
      `INSERT INTO analyses(id, asset_id, kind, payload, provider, created_at) VALUES ('cap-1', '${c.id}', 'caption', ` +
        `'${payload}', 'codex', ${Math.floor(Date.now() / 1000)})`,
    ]);
    await page.getByRole('button', { name: '素材库' }).click();
    await card(c).click();
    const captions = page.getByTestId('detail-captions');
    await captions.getByRole('button', { name: '保存为提示词' }).click();
    await expect.poll(shownTitles).toContain(`${c.name} · 反推`);
    const kept = (await listed(c)).find((p) => p.title === `${c.name} · 反推`);
    expect(kept).toMatchObject({ body: text, kind: 'desc', role: 'desc' });
    await section().scrollIntoViewIfNeeded();
    await shoot(page, 'caption-as-prompt');
  });

  it('lists captioned pictures and reads one again when its caption changes', async () => {
    const { page } = session;
    await page.getByTestId('open-prompted').click();
    const view = page.getByTestId('prompted-view');
    await expect.poll(() => view.getByTestId('prompted-count').innerText()).toBe('共 1 张图片');
    const row = view.getByTestId('prompted-row');
    await expect.poll(() => row.innerText()).toContain('一座雪山');
    // The edit announces the change; only that picture is read again.
    await invoke(session.host, 'update_caption_sections', {
      id: 'cap-1',
      sections: [
        { title: '主体', body: '两座雪山' },
        { title: '光影', body: '清晨侧光' },
      ],
    });
    await expect.poll(() => row.innerText()).toContain('两座雪山');
    await shoot(page, 'prompted-view');
    await view.getByRole('button', { name: '关闭' }).click();
  });

  it('says that the record of a generated picture lies outside the open project', async () => {
    const { page } = session;
    const c = assets[2];
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 10000',
      join(session.host.libraryRoot, 'library.db'),
      `UPDATE assets SET generation_session_id = 'elsewhere' WHERE id = '${c.id}'`,
    ]);
    await page.reload();
    await card(c).click();
    await page.getByTestId('detail-history').click();
    const dialog = page.getByTestId('generation-history');
    await expect.poll(() => dialog.getByTestId('history-empty').innerText()).toBe('这张图片的生成记录不在当前项目中');
    await shoot(page, 'generation-history-empty');
    await dialog.getByRole('button', { name: '关闭' }).click();
  });
});
