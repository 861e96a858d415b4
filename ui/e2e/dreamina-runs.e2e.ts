// Prompt cards on Dreamina, in Chromium against the real back end with the fake Dreamina CLI
// behind the real launcher: two pictures from one prompt, a video from a first frame, and a
// failed task shown on its card with the back end's words.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { importPicture, openCanvas, payloadOf, statusOf, turnCard, Turns } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, makeClip, PICTURES } from './pictures';

const FAKE_DREAMINA = resolve(__dirname, '../../tests/fakes/dreamina/dreamina');
const PROJECT = '即梦画板';

const session = useSession({
  peers: (fakes) => {
    dreaminaSays(fakes, {});
    return {
      env: {
        QUORVELLE_DREAMINA_BINARY: FAKE_DREAMINA,
        FAKE_DREAMINA_SCENARIO: join(fakes, 'scenario.json'),
        FAKE_DREAMINA_RECORD: join(fakes, 'record.jsonl'),
      },
    };
  },
  seed: async (host) => {
    board.projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  },
  ready: (page) => openCanvas(page, PROJECT),
});
const board = new Turns(session);

/** The fake CLI's answers from now on, counted afresh; the start-up scan finds no tasks. */
function dreaminaSays(fakes: string, answers: Record<string, unknown[]>): void {
  const file = join(fakes, 'scenario.json');
  rmSync(`${file}.calls`, { force: true });
  writeFileSync(file, JSON.stringify({ list_task: [{ stdout: '[]' }], ...answers }));
}

/** The command lines the fake CLI was started with for `key`. */
function runsOf(key: string): string[][] {
  return readFileSync(join(session.fakes, 'record.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { argv: string[]; key: string })
    .filter((r) => r.key === key)
    .map((r) => r.argv);
}

const assetsOf = (ids: (string | null)[]) => invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: ids });

async function chooseVideo(draft: Locator, kind: string): Promise<void> {
  const page = draft.page();
  await draft.getByTestId('gen-engine').selectOption('jimeng');
  await draft.getByTestId('prompt-options').click();
  await page.getByTestId('gen-media').selectOption('video');
  await page.getByTestId('gen-video-kind').selectOption(kind);
  await page.getByRole('button', { name: '完成' }).click();
}

describe('Dreamina', () => {
  it('turns one prompt into two pictures on the canvas and in the library', async () => {
    const { page } = session;
    const [a, b] = copyPictures(join(session.fakes, 'out'), PICTURES.slice(0, 2));
    dreaminaSays(session.fakes, {
      text2image: [{ stdout: '{"submit_id":"IMG-1","gen_status":"querying"}' }],
      query_result: [{ files: { 'a.png': { copy: a }, 'b.png': { copy: b } } }],
    });
    const turn = await board.run(page, '两只猫', async (draft) => {
      await draft.getByTestId('gen-engine').selectOption('jimeng');
      await draft.getByTestId('prompt-options').click();
      await page.getByTestId('gen-count').selectOption('2');
      await page.getByRole('button', { name: '完成' }).click();
    });
    const card = turnCard(page, turn);
    await expect.poll(() => statusOf(card)).toBe('已完成');
    const outputs = await board.outputs(turn);
    expect(outputs.map((n) => n.role)).toEqual(['output', 'output']);
    const assets = await assetsOf(outputs.map((n) => n.assetId));
    expect(assets.map((x) => x.source)).toEqual(['jimeng', 'jimeng']);
    for (const n of outputs) await turnCard(page, n).locator('img').waitFor();
    expect(runsOf('text2image')[0]).toEqual(expect.arrayContaining(['--generate_num', '2', '--prompt', '两只猫']));
    expect(await invoke<number>(session.host, 'count_assets', { projectId: board.projectId })).toBe(2);
    await shoot(page, 'dreamina-pictures');
  });

  it('makes a video from a first frame dropped from the library', async () => {
    const { page } = session;
    const clip = makeClip(join(session.fakes, 'clip.mp4'));
    const { asset: first, tile } = await importPicture(session, board.projectId, PICTURES[2]);
    dreaminaSays(session.fakes, {
      image2video: [{ stdout: '{"submit_id":"VID-1"}' }],
      query_result: [{ stdout: '{"gen_status":"success"}', files: { 'clip.mp4': { copy: clip } } }],
    });
    await tile.waitFor();
    const turn = await board.run(page, '镜头缓慢推进', async (draft) => {
      await dragOnto(page, tile, draft);
      await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
      await chooseVideo(draft, 'image2video');
    });
    await expect.poll(() => statusOf(turnCard(page, turn))).toBe('已完成');
    const [out] = await board.outputs(turn);
    const [video] = await assetsOf([out.assetId]);
    expect(video).toMatchObject({ ext: 'mp4', source: 'jimeng' });
    expect((payloadOf(turn).reference_assets as { asset_id: string }[]).map((r) => r.asset_id)).toEqual([first.id]);
    const argv = runsOf('image2video')[0];
    expect(argv[argv.indexOf('--image') + 1]).toBe(first.store_path);
    await turnCard(page, out).scrollIntoViewIfNeeded();
    await shoot(page, 'dreamina-video');
  });

  it('shows a failed video task on its card with the back end’s words', async () => {
    const { page } = session;
    dreaminaSays(session.fakes, {
      text2video: [{ stdout: '{"submit_id":"VID-F"}' }],
      query_result: [{ stdout: '{"gen_status":"fail","fail_reason":"ExceedConcurrencyLimit"}' }],
    });
    const turn = await board.run(page, '不会成功的海浪', (draft) => chooseVideo(draft, 'text2video'));
    const card = turnCard(page, turn);
    await expect.poll(() => statusOf(card)).toBe('失败');
    const detail = await card.getByTestId('prompt-detail').innerText();
    expect(detail).toContain(
      '即梦视频生成失败：ExceedConcurrencyLimit；账号已有远端任务，请完成后重试（不会切换模型）',
    );
    expect(detail).toContain('VID-F');
    // The long text does not fit the card; all of it can be scrolled to.
    expect(
      await card
        .getByTestId('prompt-detail')
        .evaluate((el) => [el.scrollHeight > el.clientHeight, getComputedStyle(el).overflowY]),
    ).toEqual([true, 'auto']);
    await card.getByTestId('prompt-retry').waitFor();
    expect(await board.outputs(turn)).toEqual([]);
    await shoot(page, 'dreamina-failed');
    expect(session.app.errors).toEqual([]);
  });
});
