// A prompt card on a local ComfyUI, in Chromium against the real back end and the fake ComfyUI:
// the installation found at its address in the settings and taken by the cards from there, a
// refusal for a missing model shown with the back end's words, then a first-frame video whose
// stages show on the card, through a reload and in a second window, until one MP4 lands on the
// canvas.
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { startFakeComfy, type FakeComfy } from './fakeComfy';
import { addDraft, importPicture, lastDraft, openCanvas, reloadCanvas, turnCard, Turns } from './generationPeers';
import { invoke, setAccount, shoot, useSession } from './harness';
import { makeClip, PICTURES } from './pictures';

const FAKES = join(__dirname, '../../tests/fakes');
const PROJECT = 'ComfyUI 画板';
const MAIN_MODEL = 'minimax_h3_fl2va_pruned_int8_convrot.safetensors';
let comfy: FakeComfy;
let frame: Awaited<ReturnType<typeof importPicture>> | undefined;

const session = useSession({
  peers: async () => {
    comfy = await startFakeComfy();
    return { env: { PATH: `${join(FAKES, 'nvidia_smi')}:${process.env.PATH ?? ''}` }, stop: () => comfy.stop() };
  },
  seed: async (host) => {
    // The local jobs belong to the signed-in account.
    await setAccount(host, 'user-e2e');
    board.projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  },
});
const board = new Turns(session);

/** A draft on ComfyUI, its first frame dropped from the library; the fake's address comes from the settings. */
async function comfyDraft(text: string): Promise<Locator> {
  const { page } = session;
  await addDraft(page, text);
  const draft = lastDraft(page);
  frame ??= await importPicture(session, board.projectId, PICTURES[12]);
  await dragOnto(page, frame.tile, draft);
  await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
  await draft.getByTestId('gen-engine').selectOption('comfy');
  await draft.getByTestId('prompt-options').click();
  expect(await page.getByTestId('gen-comfy-endpoint').inputValue()).toBe(comfy.endpoint);
  await shoot(page, 'comfy-options-linked-address');
  await page.getByRole('button', { name: '完成' }).click();
  return draft;
}

describe('ComfyUI', () => {
  it('finds the ComfyUI at the typed address in the settings', async () => {
    const { page } = session;
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const section = page.getByTestId('comfy-section');
    await section.getByTestId('comfy-message').filter({ hasNotText: '正在检测本机 ComfyUI…' }).waitFor();
    await section.getByTestId('comfy-endpoint-input').fill(comfy.endpoint);
    await section.getByTestId('comfy-detect').click();
    await expect.poll(() => section.getByTestId('comfy-section-state').innerText()).toBe('已就绪');
    await openCanvas(page, PROJECT);
  });

  it('runs at the address the settings found, refuses while a model is missing, with the back end’s words, and keeps the draft', async () => {
    await comfy.say(`drop-model ${MAIN_MODEL}`);
    const draft = await comfyDraft('缺模型的视频');
    await draft.getByTestId('prompt-input').press('Control+Enter');
    await expect
      .poll(() => draft.getByTestId('prompt-error').innerText())
      .toBe('缺少视频主模型，需要下载完整的 H3 模型包');
    expect(await draft.getByTestId('prompt-status').innerText()).toBe('失败');
    // Both lines of it show: the text field gives up its room, not the refusal.
    expect(await draft.getByTestId('prompt-error').evaluate((el) => el.scrollHeight <= el.clientHeight)).toBe(true);
    expect(await draft.getByTestId('prompt-input').inputValue()).toBe('缺模型的视频');
    await shoot(session.page, 'comfy-refused');
    await comfy.say('catalogue');
  });

  it('runs a first-frame video with its stages shown, through a reload and in a second window, until one MP4 is on the canvas', async () => {
    const { page } = session;
    const draft = await comfyDraft('海浪拍岸，镜头缓慢推进');
    await draft.getByTestId('prompt-run').click();
    await expect.poll(() => draft.getByTestId('prompt-status').innerText()).toBe('生成中');
    await comfy.say('progress 14 3 8');
    const live = draft.locator('.card-live');
    await expect.poll(() => live.innerText()).toBe('生成视频 3/8');
    await shoot(page, 'comfy-running');

    // A reload finds the running job again and follows it to its end.
    const node = (await board.snapshot()).nodes.find(
      (n) => n.kind === 'prompt' && (JSON.parse(n.payloadJson) as { text?: string }).text === '海浪拍岸，镜头缓慢推进',
    )!;
    await reloadCanvas(page, PROJECT);
    const card = turnCard(page, node);
    await expect.poll(() => card.getByTestId('prompt-status').innerText()).toBe('生成中');
    await card.getByTestId('prompt-cancel').waitFor();

    // A second window finds the same run and follows it too; the video is placed once.
    const other = await session.app.context.newPage();
    try {
      await other.goto(`${session.host.url}#qvtoken=${session.host.token}`);
      await other.getByTestId('library-screen').waitFor();
      await openCanvas(other, PROJECT);
      const there = turnCard(other, node);
      await expect.poll(() => there.getByTestId('prompt-status').innerText()).toBe('生成中');
      await there.getByTestId('prompt-cancel').waitFor();
      // It shows the card as the run was asked, though it never had that draft.
      expect(await there.getByTestId('gen-engine').inputValue()).toBe('comfy');

      const clip = makeClip(join(session.fakes, 'clip.mp4'));
      await comfy.say(`finish ${clip}`);
      for (const c of [card, there]) await expect.poll(() => c.getByTestId('prompt-status').innerText()).toBe('已完成');
      await expect.poll(async () => (await board.outputs(node)).length).toBe(1);
      const [out] = await board.outputs(node);
      const [video] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: [out.assetId] });
      expect(video).toMatchObject({ ext: 'mp4', source: 'comfy-h3' });
      await turnCard(page, out).waitFor();
      await turnCard(other, out).waitFor();
      await shoot(page, 'comfy-video-done');
      await shoot(other, 'comfy-video-done-second-window');
      // Both windows have seen the end; neither placed the video again.
      expect((await board.snapshot()).nodes.filter((n) => n.assetId === out.assetId)).toHaveLength(1);
      expect(await other.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('qv.comfy.')))).toEqual(
        [],
      );
    } finally {
      await other.close();
    }
    expect(session.app.errors).toEqual([]);
  });
});
