// 视觉设定 of a library folder in Chromium against the real back end, with the fake Codex CLI
// captioning pictures and the fake hosted backend answering brand observations, cloud drafts
// and validation pictures: local extraction, a refused and a saved edit, confirmation, a share
// file out and in, the cloud road through coverage and describes, validation kept and discarded.
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Asset, VisualProfileDetailReply, VisualProfileSummary } from '../src/ipc/types';
import { GENERATE, signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { invoke, queueDialog, shoot, useSession, type Host } from './harness';
import { copyPictures, PICTURES } from './pictures';

const FAKE_CODEX = resolve(__dirname, '../../tests/fakes/codex/codex');
const CAPTION = '## 主体\n一座雪山\n## 构图\n居中，留白在上方\n## 光影\n清晨侧光\n## 色调\n冷蓝与暖橙\n## 氛围\n宁静';
const UNDERSTAND = '/functions/v1/understand-proxy';
const VISUAL_PROFILE = '/functions/v1/visual-profile';
let cloud: FakeCloud;
const folders = { local: '', cloud: '' };

/** Pictures imported into a new folder of this name; the folder's id. */
async function folderOf(host: Host, name: string, pictures: string[]): Promise<string> {
  const id = await invoke<string>(host, 'create_folder', { name, parentId: null });
  const files = copyPictures(join(host.dir, name), pictures);
  const assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
  await invoke(host, 'move_assets_to_folder', { assetIds: assets.map((a) => a.id), folderId: id });
  return id;
}

const session = useSession({
  peers: async (fakes) => {
    const out = join(fakes, 'out.jsonl');
    writeFileSync(
      out,
      [
        JSON.stringify({ type: 'thread.started', thread_id: 'th-1' }),
        JSON.stringify({ type: 'item.completed', item: { type: 'agent_message', text: CAPTION } }),
      ].join('\n') + '\n',
    );
    cloud = await startFakeCloud();
    return {
      env: { ...cloud.hostEnv, QUORVELLE_CODEX_BINARY: FAKE_CODEX, FAKE_CODEX_STDOUT_FILE: out },
      args: cloud.hostArgs,
      stop: () => cloud.stop(),
    };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    folders.local = await folderOf(host, '雪山', PICTURES.slice(0, 6));
    const ids = (await invoke<VisualProfileCoverageLike>(host, 'visual_profile_preview', { folderId: folders.local }))
      .assetIds;
    // Local captions of every picture: the local extraction draws from these.
    for (const assetId of ids) await invoke(host, 'codex_describe_asset', { assetId });
    folders.cloud = await folderOf(host, '品牌', PICTURES.slice(8, 10));
  },
});

interface VisualProfileCoverageLike {
  assetIds: string[];
}

const panel = () => session.page.getByTestId('visual-profile-panel');
const profiles = () => invoke<VisualProfileSummary[]>(session.host, 'visual_profile_list', {});

async function openPanel(folder: string) {
  const { page } = session;
  await page.getByTestId('side-folder').filter({ hasText: folder }).getByRole('button').first().click();
  await page.getByTestId('open-visual-profile').click();
  await panel().waitFor();
}

async function closePanel() {
  await panel().getByRole('button', { name: '关闭', exact: true }).click();
  await panel().waitFor({ state: 'detached' });
}

describe('visual profile of a folder', () => {
  it('extracts locally, keeps a refused edit, saves the draft whole, confirms, exports and imports', async () => {
    const { page } = session;
    await openPanel('雪山');
    await panel().getByTestId('vp-extract-local').click();
    await expect.poll(() => panel().getByTestId('vp-status').innerText()).toBe('草稿');
    expect(await panel().getByTestId('vp-name').innerText()).toBe('雪山 · 第 1 版');
    // Rules grouped by category with the pictures they rest on, and the folder's evidence.
    const groups = panel().getByTestId('vp-rule-group');
    await expect.poll(() => groups.count()).toBeGreaterThan(0);
    expect(await groups.first().innerText()).toContain('构图');
    expect(await panel().getByTestId('vp-rule-pictures').first().locator('img').count()).toBeGreaterThan(0);
    expect(await panel().getByTestId('vp-themes').innerText()).toContain('一座雪山');
    expect(await panel().getByTestId('vp-evidence').innerText()).toContain('证据图片（6）');
    await shoot(page, 'visual-profile-draft');

    // A blank rule is refused; what was typed stays on the page.
    const first = panel().getByLabel('规则内容').first();
    const original = await first.inputValue();
    await first.fill('   ');
    await panel().getByTestId('vp-save').click();
    await expect.poll(() => panel().getByTestId('vp-error').innerText()).toBe('规则内容需在 1–200 字之间');
    expect(await first.inputValue()).toBe('   ');
    await expect.poll(() => panel().getByTestId('vp-name').innerText()).toBe('雪山 · 第 1 版');
    // Esc with unsaved edits asks first; staying keeps them.
    await page.keyboard.press('Escape');
    await page.getByTestId('vp-ask').getByRole('button', { name: '取消' }).click();
    expect(await first.inputValue()).toBe('   ');

    // Fixed, with a rule added: saved whole, trimmed, every rule confirmed by the user.
    await first.fill(`  ${original}  `);
    await panel().getByLabel('新规则类别').selectOption('material');
    await panel().getByLabel('新规则强度').selectOption('avoid');
    await panel().getByTestId('vp-add-rule').click();
    await panel().getByLabel('规则内容').last().fill(' 塑料反光 ');
    await panel().getByTestId('vp-save').click();
    await expect.poll(() => panel().getByTestId('vp-save').isDisabled()).toBe(true);
    const [listed] = await profiles();
    const saved = await invoke<VisualProfileDetailReply>(session.host, 'visual_profile_get', { profileId: listed.id });
    expect(saved.rules.map((r) => r.value)).toContain(original);
    expect(saved.rules.find((r) => r.category === 'material')).toMatchObject({ value: '塑料反光', polarity: 'avoid' });
    expect(saved.rules.every((r) => r.confirmedByUser)).toBe(true);

    await panel().getByTestId('vp-confirm').click();
    await expect.poll(() => panel().getByTestId('vp-status').innerText()).toBe('已确认');

    // The share file goes where the save dialog says.
    const file = join(session.host.dir, 'share.json');
    await queueDialog(session.host, file);
    await panel().getByTestId('vp-export').click();
    await expect.poll(() => existsSync(file)).toBe(true);
    const share = JSON.parse(readFileSync(file, 'utf8')) as { format: string; rules: unknown[] };
    expect(share.format).toBe('quorvelle.visual-profile');
    expect(share.rules).toHaveLength(saved.rules.length);

    // Read back with a byte order mark in front: it is kept, so the stored hash is that of the
    // file's bytes as they are.
    const withBom = join(session.host.dir, 'share-bom.json');
    const bytes = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), readFileSync(file)]);
    writeFileSync(withBom, bytes);
    await panel().getByTestId('vp-import-file').setInputFiles(withBom);
    await expect.poll(() => panel().getByTestId('vp-status').innerText()).toBe('草稿');
    const imported = (await profiles()).find((p) => p.extractor === 'shared_file')!;
    const detail = await invoke<VisualProfileDetailReply>(session.host, 'visual_profile_get', {
      profileId: imported.id,
    });
    const { createHash } = await import('node:crypto');
    expect(detail.sourceScopeHash).toBe(createHash('sha256').update(bytes).digest('hex'));
    expect(await panel().getByTestId('vp-list').innerText()).toContain('导入的设定');
    await shoot(page, 'visual-profile-imported');

    // Too large a file is refused before it is read.
    const big = join(session.host.dir, 'big.json');
    writeFileSync(big, 'x'.repeat(262_145));
    await panel().getByTestId('vp-import-file').setInputFiles(big);
    await expect.poll(() => panel().getByTestId('vp-error').innerText()).toBe('规范文件不能超过 256 KB');

    // Archived: gone from the list.
    await panel().getByTestId('vp-archive').click();
    await page.getByTestId('vp-ask').getByRole('button', { name: '归档' }).click();
    await expect.poll(async () => (await profiles()).some((p) => p.id === imported.id)).toBe(false);
    await closePanel();
  });

  it('has a picture made and kept, then another discarded with its file gone', async () => {
    const { page } = session;
    await openPanel('雪山');
    await panel().getByTestId('vp-row').filter({ hasText: '雪山' }).first().click();
    await expect.poll(() => panel().getByTestId('vp-status').innerText()).toBe('已确认');
    const [a, b, c] = copyPictures(join(session.fakes, 'val'), PICTURES.slice(12, 15));
    const queued = (id: string) => ({ body: { status: 'queued', remote_task_id: id } });
    const done = async (name: string, file: string) => ({
      body: { status: 'succeeded', artifact: await cloud.artifact(`/${name}`, file, 'image/png') },
    });
    await cloud.script(GENERATE, [queued('R-V1'), await done('v1.png', a), { body: {} }]);

    const before = await invoke<number>(session.host, 'count_assets', { projectId: null });
    await panel().getByTestId('vp-validate').click();
    const dialog = page.getByTestId('vp-validation');
    await dialog.getByRole('textbox').fill('  咖啡杯  ');
    await dialog.getByTestId('vp-generate').click();
    await dialog.getByTestId('vp-validation-image').waitFor();
    const [sent] = (await cloud.requests(GENERATE)).map((x) => JSON.parse(x) as { prompt?: string });
    expect(sent.prompt).toMatch(/^一张咖啡杯的图片。/);
    await shoot(page, 'visual-profile-validation');
    await dialog.getByTestId('vp-keep').click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(before + 1);

    await cloud.script(GENERATE, [queued('R-V2'), await done('v2.png', b), { body: {} }]);
    await panel().getByTestId('vp-validate').click();
    await dialog.getByRole('textbox').fill('海边');
    await dialog.getByTestId('vp-generate').click();
    await dialog.getByTestId('vp-validation-image').waitFor();
    const folder = join(session.host.dir, 'data', 'visual-validation');
    expect(readdirSync(folder)).toHaveLength(1);
    await dialog.getByTestId('vp-discard').click();
    await expect.poll(() => readdirSync(folder)).toEqual([]);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await invoke<number>(session.host, 'count_assets', { projectId: null })).toBe(before + 1);

    // Closed while the picture is still being made: it is thrown away when it arrives.
    await cloud.script(GENERATE, [queued('R-V3'), { ...(await done('v3.png', c)), hold: true }, { body: {} }]);
    await panel().getByTestId('vp-validate').click();
    await dialog.getByRole('textbox').fill('山');
    await dialog.getByTestId('vp-generate').click();
    await dialog.getByTestId('vp-validation-progress').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const discarded = page.waitForResponse((r) => r.url().endsWith('/invoke/visual_profile_discard_validation'));
    await cloud.ask('release');
    expect((await discarded).ok()).toBe(true);
    expect(readdirSync(folder)).toEqual([]);
    await closePanel();
  });

  it('draws a cloud draft after describing the pictures the coverage lists as missing', async () => {
    const { page } = session;
    const understood = { body: { status: 'succeeded', text: CAPTION } };
    await cloud.script(UNDERSTAND, [understood, understood]);
    const before = await invoke<VisualProfileCoverageLike>(session.host, 'visual_profile_preview', {
      folderId: folders.cloud,
    });
    await cloud.script(VISUAL_PROFILE, [
      {
        body: {
          status: 'succeeded',
          job_id: 'vp-1',
          draft: {
            schemaVersion: 1,
            summary: '云端总结：暖光海边',
            visualRules: [
              {
                category: 'light',
                value: '暖光',
                polarity: 'must',
                confidence: 0.9,
                supportingAssetIds: [before.assetIds[0]],
              },
            ],
          },
        },
      },
    ]);
    await openPanel('品牌');
    await panel().getByTestId('vp-extract-cloud').click();
    await expect
      .poll(() => panel().getByTestId('vp-summary').innerText(), { timeout: 60_000 })
      .toBe('云端总结：暖光海边');
    expect(await panel().getByTestId('vp-name').innerText()).toBe('品牌 · 第 1 版');
    expect(await panel().getByLabel('规则内容').inputValue()).toBe('暖光');
    expect(await panel().getByTestId('vp-rule-group').innerText()).toMatch(/光线\s*必须/);
    await shoot(page, 'visual-profile-cloud');
    // Each picture was described as a brand observation, and the extraction named them all.
    const described = (await cloud.requests(UNDERSTAND)).map((x) => JSON.parse(x) as { instruction?: string });
    expect(described).toHaveLength(2);
    expect(described.every((d) => d.instruction === 'quorvelle:brand-visual-observation:v2')).toBe(true);
    const [created] = (await cloud.requests(VISUAL_PROFILE)).map(
      (x) => JSON.parse(x) as { cards: { assetId: string }[] },
    );
    expect(created.cards.map((c) => c.assetId).sort()).toEqual(before.assetIds);
    await closePanel();
  });
});
