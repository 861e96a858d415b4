// Workflow runs of the cards that wait on a peer, in Chromium against the real back end, the fake
// ComfyUI and the fake hosted backend: a local video card followed through a reload to its MP4
// (sent once), a picture split into layers and each layer exported into the project, and a
// visual-profile card whose draft is confirmed on the card before the run goes on.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { LINKED_COMFY_KEY } from '../src/common/comfyAddress';
import type { Asset, ProjectImportResult, VisualProfileSummary } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { startFakeComfy, type FakeComfy } from './fakeComfy';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { reloadCanvas } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { solidLayerDocument } from './layerDocs';
import { openWorkflow, runAll, storedWorkflow } from './workflowBoard';
import { copyPictures, makeClip, PICTURES } from './pictures';

const FAKES = join(__dirname, '../../tests/fakes');
const UNDERSTAND = '/functions/v1/understand-proxy';
const VISUAL_PROFILE = '/functions/v1/visual-profile';
const CAPTION = '## 主体\n一座雪山\n## 构图\n居中\n## 光影\n清晨侧光\n## 色调\n冷蓝\n## 氛围\n宁静';

let comfy: FakeComfy;
let cloud: FakeCloud;
let pictures: Asset[];

const session = useSession({
  peers: async () => {
    comfy = await startFakeComfy();
    cloud = await startFakeCloud();
    return {
      env: { ...cloud.hostEnv, PATH: `${join(FAKES, 'nvidia_smi')}:${process.env.PATH ?? ''}` },
      args: cloud.hostArgs,
      stop: () => {
        comfy.stop();
        cloud.stop();
      },
    };
  },
  seed: async (host) => {
    // Local video jobs and cloud jobs both belong to the signed-in account.
    await signIn(host, cloud);
    const files = copyPictures(join(host.dir, 'in'), PICTURES.slice(0, 3));
    pictures = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
  },
});

type Node = Record<string, unknown>;
type Step = { status: string; handle?: Record<string, unknown>; reason?: string; error?: string };
type Run = { id: string; status: string; error?: string; steps: Record<string, Step> };
type Doc = { nodes: Node[]; runs?: Run[] };

const stored = (projectId: string) => storedWorkflow<Doc>(session, projectId);
const firstRun = async (projectId: string) => (await stored(projectId)).runs?.[0];
/** The run's status, with its failure, so a failing test says why. */
const statusOf = async (projectId: string) => {
  const r = await firstRun(projectId);
  return r?.status === 'failed' ? `failed: ${r.error}` : r?.status;
};
const stepOf = async (projectId: string, nodeId: string) => (await firstRun(projectId))?.steps[nodeId];
const outputsOf = async (projectId: string, nodeId: string) =>
  (await stored(projectId)).nodes.find((n) => n.id === nodeId)?.outputs as Record<string, Record<string, unknown>>;
const wfCard = (page: Page, id: string) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${id}"]`);
const stepStatus = (page: Page, id: string) =>
  wfCard(page, id).getByTestId('workflow-step-status').getAttribute('data-status');

/** A new project whose workflow holds `nodes`, opened with the workflow panel. */
async function board(name: string, nodes: Node[]): Promise<string> {
  const made = await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name });
  const projectId = made.project.id;
  await openWorkflow(session, projectId, name, nodes);
  return projectId;
}

describe('workflow cards that wait on a peer', () => {
  it('follows a local video card through a reload to its video, sending the job once', async () => {
    const { page } = session;
    // The address the settings found ComfyUI at, as the prompt cards take it.
    await page.evaluate(([key, at]) => localStorage.setItem(key, at), [LINKED_COMFY_KEY, comfy.endpoint]);
    const name = '卡片：本机视频';
    const projectId = await board(name, [
      wiredCard('v', 'comfy-video', { 'first-frame': [{ assetId: pictures[0].id }] }, { prompt: '海浪拍岸' }),
    ]);
    await runAll(page);
    await expect.poll(() => comfy.prompts(), { timeout: 30_000 }).toBe(1);
    const sent = (await stepOf(projectId, 'v'))!;
    expect(sent.status).toBe('running');
    const requestId = sent.handle?.comfyPromptId;
    expect(requestId).toMatch(/^[0-9a-f-]{36}$/);
    await comfy.say('progress 14 3 8');
    await expect
      .poll(() => wfCard(page, 'v').getByTestId('workflow-step-status').innerText())
      .toContain('本机正在生成视频');
    await shoot(page, 'workflow-cards-comfy-running');

    // The reloaded window only asks about the job it finds in the step.
    await reloadCanvas(page, name);
    await expect.poll(async () => (await stepOf(projectId, 'v'))?.status).toBe('running');
    await comfy.say(`finish ${makeClip(join(session.fakes, 'clip.mp4'))}`);
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    expect((await stepOf(projectId, 'v'))?.handle?.comfyPromptId).toBe(requestId);
    expect(await comfy.prompts()).toBe(1);
    const out = (await outputsOf(projectId, 'v')).image as { type: string; assetIds: string[] };
    expect(out).toMatchObject({ type: 'image' });
    expect(out.assetIds).toHaveLength(1);
    const [video] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: out.assetIds });
    expect(video).toMatchObject({ ext: 'mp4', source: 'comfy-h3' });
    await session.page.getByTestId('workflow-toggle').click();
    await expect.poll(() => stepStatus(page, 'v')).toBe('done');
    await shoot(page, 'workflow-cards-comfy-done');
  });

  it('splits a picture into layers across a reload and exports each layer into the project', async () => {
    const { page } = session;
    const layers = await solidLayerDocument(page, 320, 240, [
      ['bg', '背景', 0, 0, 320, 240, '#204060'],
      ['sun', '太阳', 200, 30, 80, 80, '#ffcc00'],
    ]);
    // Jobs made from now on answer five polls with "running", then deliver this document.
    await cloud.ask(`layer-job 5 ${JSON.stringify({ document: layers })}`);
    const name = '卡片：拆分图层';
    const projectId = await board(name, [
      wiredCard('s', 'instruction', { image: [{ assetId: pictures[1].id }] }, { action: 'layers' }),
    ]);
    await runAll(page);
    await expect.poll(async () => (await stepOf(projectId, 's'))?.handle?.layerKey, { timeout: 30_000 }).toBeTruthy();
    const key = (await stepOf(projectId, 's'))!.handle!.layerKey;
    await expect
      .poll(async () => JSON.parse(await cloud.ask('layer-counts')) as unknown)
      .toMatchObject({ creations: 1 });
    await reloadCanvas(page, name);
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    // Looked up by its key after the reload: one job, made once.
    expect((await stepOf(projectId, 's'))?.handle?.layerKey).toBe(key);
    expect(JSON.parse(await cloud.ask('layer-counts'))).toMatchObject({ jobs: 1, creations: 1 });
    const out = (await outputsOf(projectId, 's')).image as { assetIds: string[] };
    expect(out.assetIds).toHaveLength(2);
    expect(new Set(out.assetIds).size).toBe(2);
    const made = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: out.assetIds });
    // Each picture is named after the one layer it shows.
    expect(made.map((a) => a.name)).toEqual(
      expect.arrayContaining([expect.stringContaining('背景'), expect.stringContaining('太阳')]),
    );
    await session.page.getByTestId('workflow-toggle').click();
    await expect.poll(() => stepStatus(page, 's')).toBe('done');
    await shoot(page, 'workflow-cards-layers-done');
  });

  it('waits on a visual-profile draft, through a reload, until 确认并继续 lets the next card run', async () => {
    const { page } = session;
    const understood = { body: { status: 'succeeded', text: CAPTION } };
    await cloud.script(UNDERSTAND, [understood, understood]);
    await cloud.script(VISUAL_PROFILE, [
      {
        body: {
          status: 'succeeded',
          job_id: 'vp-run-1',
          draft: {
            schemaVersion: 1,
            summary: '冷色雪山',
            visualRules: [
              {
                category: 'palette',
                value: '冷蓝',
                polarity: 'must',
                confidence: 0.8,
                supportingAssetIds: [pictures[0].id],
              },
            ],
          },
        },
      },
    ]);
    const name = '卡片：视觉档案';
    const both = [{ assetId: pictures[0].id }, { assetId: pictures[2].id }];
    const projectId = await board(name, [
      // The same picture twice on the port is sent once.
      wiredCard('vp', 'visual-profile', { image: [...both, both[0]] }, { profileName: '雪山品牌' }),
      wiredCard('t', 'text', {}, { textSource: 'text-t', prompt: '海报' }),
      wiredCard(
        'next',
        'instruction',
        { text: [{ nodeId: 't', portId: 'text' }], 'visual-profile': [{ nodeId: 'vp', portId: 'visual-profile' }] },
        { action: 'reuse' },
      ),
    ]);
    await runAll(page);
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('waiting');
    const [profile] = await invoke<VisualProfileSummary[]>(session.host, 'visual_profile_list', {
      folderId: `workflow:${projectId}:vp`,
    });
    expect(profile).toMatchObject({ name: '雪山品牌', version: 1, status: 'draft', sourceCount: 2 });
    expect(await stepOf(projectId, 'vp')).toMatchObject({
      status: 'waiting',
      handle: { profileId: profile.id, version: 1 },
    });
    expect((await stepOf(projectId, 'next'))?.status).toBe('pending');
    const described = (await cloud.requests(UNDERSTAND)).map((x) => JSON.parse(x) as { instruction?: string });
    expect(described.map((d) => d.instruction)).toEqual([
      'quorvelle:brand-visual-observation:v2',
      'quorvelle:brand-visual-observation:v2',
    ]);

    // A reloaded window finds the same draft waiting; nothing is extracted again.
    await reloadCanvas(page, name);
    await page.getByTestId('workflow-toggle').click();
    const confirm = wfCard(page, 'vp').getByRole('button', { name: '确认并继续' });
    await confirm.waitFor({ timeout: 30_000 });
    await shoot(page, 'workflow-cards-profile-waiting');
    await confirm.click();
    await expect.poll(() => statusOf(projectId), { timeout: 30_000 }).toBe('done');
    expect(await outputsOf(projectId, 'vp')).toEqual({
      'visual-profile': { type: 'visual-profile', profileId: profile.id, version: 1 },
    });
    expect((await stepOf(projectId, 'next'))?.status).toBe('done');
    const [after] = await invoke<VisualProfileSummary[]>(session.host, 'visual_profile_list', {
      folderId: `workflow:${projectId}:vp`,
    });
    expect(after).toMatchObject({ id: profile.id, status: 'confirmed' });
    expect(await cloud.requests(VISUAL_PROFILE)).toHaveLength(1);
    await expect.poll(() => stepStatus(page, 'next')).toBe('done');
    expect(await wfCard(page, 'vp').getByRole('button', { name: '确认并继续' }).count()).toBe(0);
    // The card counts the pictures as they were sent: each once.
    expect(await wfCard(page, 'vp').getByTestId('vp-step-state').innerText()).toBe('已提炼第 1 版（2 张图片）');
    await shoot(page, 'workflow-cards-profile-confirmed');
    expect(session.app.errors).toEqual([]);
  });
});
