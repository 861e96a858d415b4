// The visual-profile card of a canvas workflow in Chromium against the real back end and the fake
// hosted backend: 提炼 describes the card's pictures as brand observations, draws a draft under
// the card's own scope and leaves the profile and its version on the card; a confirmed profile
// is then offered by the prompt card's picker.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult, VisualProfileSummary } from '../src/ipc/types';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const CAPTION = '## 主体\n一座雪山\n## 构图\n居中\n## 光影\n清晨侧光\n## 色调\n冷蓝\n## 氛围\n宁静';
const UNDERSTAND = '/functions/v1/understand-proxy';
const VISUAL_PROFILE = '/functions/v1/visual-profile';
let cloud: FakeCloud;
let projectId: string;
let assets: Asset[];
const NODE = 'vp-card';

type Doc = { nodes: Record<string, unknown>[] };
const stored = () => invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId });

const session = useSession({
  peers: async () => {
    cloud = await startFakeCloud();
    return { env: cloud.hostEnv, args: cloud.hostArgs, stop: () => cloud.stop() };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '品牌画布' });
    projectId = made.project.id;
    const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 2));
    assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId });
    await invoke(host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: {
        schema_version: 1,
        run: null,
        nodes: [
          {
            id: NODE,
            kind: 'visual-profile',
            action: 'describe',
            x: 100,
            y: 100,
            prompt: '',
            provider: '',
            trigger: false,
            outputPorts: [],
            inputs: { image: assets.map((a) => ({ assetId: a.id })) },
            outputs: {},
          },
        ],
      },
    });
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: '品牌画布' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

describe('visual-profile card', () => {
  it('describes the pictures, draws the draft under the card scope and keeps it as the output', async () => {
    const { page } = session;
    const understood = { body: { status: 'succeeded', text: CAPTION } };
    await cloud.script(UNDERSTAND, [understood, understood]);
    await cloud.script(VISUAL_PROFILE, [
      {
        body: {
          status: 'succeeded',
          job_id: 'vp-card-1',
          draft: {
            schemaVersion: 1,
            summary: '冷色雪山',
            visualRules: [
              {
                category: 'palette',
                value: '冷蓝',
                polarity: 'must',
                confidence: 0.8,
                supportingAssetIds: [assets[0].id],
              },
            ],
          },
        },
      },
    ]);
    const step = page.getByTestId('vp-step');
    expect(await step.getByTestId('vp-step-state').innerText()).toBe('2 张图片，提示词作为视觉要求');
    await step.getByLabel('视觉设定名称').fill('雪山品牌');
    await step.getByRole('button', { name: '提炼' }).click();
    await expect.poll(() => step.getByTestId('vp-step-state').innerText()).toBe('已提炼第 1 版（2 张图片）');

    const [profile] = await invoke<VisualProfileSummary[]>(session.host, 'visual_profile_list', {});
    expect(profile).toMatchObject({ name: '雪山品牌', folderId: `workflow:${projectId}:${NODE}`, status: 'draft' });
    await expect
      .poll(async () => (await stored()).document.nodes[0].outputs)
      .toEqual({ 'visual-profile': { type: 'visual-profile', profileId: profile.id, version: 1 } });
    expect((await stored()).document.nodes[0].profileName).toBe('雪山品牌');
    const described = (await cloud.requests(UNDERSTAND)).map((x) => JSON.parse(x) as { instruction?: string });
    expect(described.map((d) => d.instruction)).toEqual([
      'quorvelle:brand-visual-observation:v2',
      'quorvelle:brand-visual-observation:v2',
    ]);
    await shoot(page, 'visual-profile-card');

    // Again: the pictures are described already, and the card's scope counts on to version 2.
    await cloud.script(VISUAL_PROFILE, [
      {
        body: {
          status: 'succeeded',
          job_id: 'vp-card-2',
          draft: {
            schemaVersion: 1,
            summary: '冷色雪山',
            visualRules: [
              {
                category: 'light',
                value: '侧光',
                polarity: 'prefer',
                confidence: 0.7,
                supportingAssetIds: [assets[1].id],
              },
            ],
          },
        },
      },
    ]);
    await step.getByRole('button', { name: '提炼' }).click();
    await expect.poll(() => step.getByTestId('vp-step-state').innerText()).toBe('已提炼第 2 版（2 张图片）');
    expect(await cloud.requests(UNDERSTAND)).toHaveLength(2);
  });

  it('shows a refused extraction on the card', async () => {
    const { page } = session;
    await cloud.script(VISUAL_PROFILE, [
      {
        body: { status: 'succeeded', job_id: 'vp-card-3', draft: { schemaVersion: 1, summary: '空', visualRules: [] } },
      },
    ]);
    const step = page.getByTestId('vp-step');
    await step.getByRole('button', { name: '提炼' }).click();
    await expect
      .poll(() => step.getByTestId('vp-step-error').innerText())
      .toBe('未提炼出可用的视觉规则，请补充图片或文字');
    expect((await stored()).document.nodes[0].outputs).toMatchObject({ 'visual-profile': { version: 2 } });
  });

  it('offers confirmed profiles on a prompt card', async () => {
    const { page } = session;
    const list = await invoke<VisualProfileSummary[]>(session.host, 'visual_profile_list', {});
    const latest = list.find((p) => p.version === 2)!;
    await invoke(session.host, 'visual_profile_confirm', { profileId: latest.id });
    await page.getByTestId('add-prompt').click();
    await page.getByRole('dialog').locator('input').fill('雪山海报');
    await page.getByRole('dialog').getByRole('button', { name: '添加' }).click();
    await page.getByTestId('card-prompt').getByRole('button', { name: '选项' }).click();
    const picker = page.getByTestId('gen-visual-profile');
    await picker.waitFor();
    const options = await picker.locator('option').allInnerTexts();
    expect(options).toEqual(['不使用视觉设定', '雪山品牌 · 第 2 版']);
    await picker.selectOption(latest.id);
    expect(await picker.inputValue()).toBe(latest.id);
    await shoot(page, 'visual-profile-picker');
  });
});
