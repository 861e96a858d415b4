// Prompt cards on the Quorvelle cloud, in Chromium against the real back end signed in to the
// fake hosted backend: pictures in one grade, a Seedance video from a first frame, cancelling
// while the job runs, and a reload in the middle of a run.
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { GENERATE, signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { importPicture, openCanvas, payloadOf, reloadCanvas, statusOf, turnCard, Turns } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, makeClip, PICTURES } from './pictures';
import { join } from 'node:path';

const PROJECT = '云端画板';
let cloud: FakeCloud;

const session = useSession({
  peers: async () => {
    cloud = await startFakeCloud();
    return { env: cloud.hostEnv, args: cloud.hostArgs, stop: () => cloud.stop() };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    board.projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  },
  ready: (page) => openCanvas(page, PROJECT),
});
const board = new Turns(session);

const queued = (id: string) => ({ body: { status: 'queued', remote_task_id: id } });
/** A finished job whose result is `file`, served over https by the fake. */
const succeeded = async (name: string, file: string, mime: string) => ({
  body: { status: 'succeeded', artifact: await cloud.artifact(`/${name}`, file, mime) },
});
const submissions = async () =>
  (await cloud.requests(GENERATE)).map((b) => JSON.parse(b) as Record<string, unknown>).filter((b) => !b.action);
const assetsOf = (ids: (string | null)[]) => invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: ids });

const chooseEngine = (engine: string) => async (draft: Locator) => {
  await draft.getByTestId('gen-engine').selectOption(engine);
};

describe('Quorvelle cloud', () => {
  it('turns a prompt in the fast grade into a picture on the canvas and in the library', async () => {
    const { page } = session;
    const [picture] = copyPictures(join(session.fakes, 'out'), PICTURES.slice(14, 15));
    await cloud.script(GENERATE, [queued('R-IMG'), await succeeded('img.png', picture, 'image/png'), { body: {} }]);
    const turn = await board.run(page, '云上的灯塔', chooseEngine('quorvelle-cloud-fast'));
    await expect.poll(() => statusOf(turnCard(page, turn))).toBe('已完成');
    const [out] = await board.outputs(turn);
    expect(out).toMatchObject({ kind: 'asset', role: 'output' });
    const [asset] = await assetsOf([out.assetId]);
    expect(asset.ext).toBe('png');
    await turnCard(page, out).locator('img').waitFor();
    const [sent] = await submissions();
    expect(sent).toMatchObject({ prompt: '云上的灯塔', idempotency_key: expect.any(String) as string });
    expect(payloadOf(turn).provider).toBe('quorvelle-cloud-fast');
    await shoot(page, 'cloud-picture');
  });

  it('makes a Seedance video from a first frame dropped from the library', async () => {
    const { page } = session;
    const clip = makeClip(join(session.fakes, 'clip.mp4'));
    const { tile } = await importPicture(session, board.projectId, PICTURES[10]);
    await cloud.script(GENERATE, [queued('R-VID'), await succeeded('clip.mp4', clip, 'video/mp4'), { body: {} }]);
    await tile.waitFor();
    const turn = await board.run(page, '海边的风', async (draft) => {
      await dragOnto(page, tile, draft);
      await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
      await draft.getByTestId('gen-engine').selectOption('seedance');
      await draft.getByTestId('prompt-options').click();
      await page.getByTestId('gen-video-kind').selectOption('image2video');
      await page.getByRole('button', { name: '完成' }).click();
    });
    await expect.poll(() => statusOf(turnCard(page, turn))).toBe('已完成');
    const [out] = await board.outputs(turn);
    const [video] = await assetsOf([out.assetId]);
    expect(video.ext).toBe('mp4');
    const sent = (await submissions()).at(-1)!;
    expect(sent).toMatchObject({
      media: 'video',
      prompt: '海边的风',
      service: 'video_seedance25_720p',
      video_options: { kind: 'image2video' },
    });
    expect(sent.reference_images).toHaveLength(1);
    await turnCard(page, out).scrollIntoViewIfNeeded();
    await shoot(page, 'cloud-seedance-video');
  });

  it('cancels a cloud job while it runs', async () => {
    const { page } = session;
    await cloud.script(GENERATE, [queued('R-CANCEL'), { body: { status: 'running' }, hold: true }]);
    const turn = await board.run(page, '会被取消的云任务', chooseEngine('quorvelle-cloud'));
    const card = turnCard(page, turn);
    await expect.poll(() => statusOf(card)).toBe('远端生成中');
    // The time it has been going stands beside the state, and the job panel says the same word.
    expect(await card.getByTestId('elapsed').innerText()).toMatch(/^\d+:\d\d$/);
    await shoot(page, 'cloud-running');
    await page.getByTestId('jobs-button').click();
    const row = page.getByTestId('job-row').filter({ hasText: '会被取消的云任务' });
    await expect.poll(() => row.getByTestId('job-status').innerText()).toBe('远端生成中');
    expect(await row.getByTestId('elapsed').count()).toBe(1);
    await page.keyboard.press('Escape');
    await card.getByTestId('prompt-cancel').click();
    await expect.poll(() => statusOf(card)).toBe('已取消');
    expect(await card.getByTestId('elapsed').count()).toBe(0);
    await expect
      .poll(async () => payloadOf((await board.list()).find((t) => t.id === turn.id)!).status)
      .toBe('cancelled');
    await card.getByTestId('prompt-retry').waitFor();
    expect(await board.outputs(turn)).toEqual([]);
  });

  it('picks a running cloud job up again after a reload and ends with its card done', async () => {
    const { page } = session;
    const [picture] = copyPictures(join(session.fakes, 'late'), PICTURES.slice(16, 17));
    await cloud.script(GENERATE, [
      queued('R-RELOAD'),
      { ...(await succeeded('late.png', picture, 'image/png')), hold: true },
      { body: {} },
    ]);
    const turn = await board.run(page, '重新载入时的云任务', chooseEngine('quorvelle-cloud-lite'));
    await expect.poll(() => statusOf(turnCard(page, turn))).toBe('远端生成中');
    await reloadCanvas(page, PROJECT);
    const card = turnCard(page, turn);
    await expect.poll(() => statusOf(card)).toBe('远端生成中');
    await card.getByTestId('prompt-cancel').waitFor();
    await cloud.ask('release');
    await expect.poll(() => statusOf(card)).toBe('已完成');
    expect(await board.outputs(turn)).toHaveLength(1);
    await shoot(page, 'cloud-after-reload');
    expect(session.app.errors).toEqual([]);
  });
});
