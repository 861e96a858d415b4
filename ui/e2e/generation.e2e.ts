// Prompt cards that run, in Chromium against the real back end with the fake Codex CLI and the
// fake OpenAI-compatible server: a turn from a card to pictures on the canvas, cancelling while it
// runs, a failure on its card, a refusal that keeps the text, a reload in the middle of a run, and
// the OpenAI-compatible engine.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { invoke, shoot, useSession } from './harness';
import {
  addDraft,
  cardIdOf,
  codexTurn,
  lastDraft,
  openCanvas,
  payloadOf,
  Peers,
  reloadCanvas,
  PNG_BASE64,
  statusOf,
  turnCard,
  Turns,
} from './generationPeers';
import { copyPictures, PICTURES } from './pictures';
import { join } from 'node:path';

let peers: Peers;
const PROJECT = '生成画板';
const SECOND = '第二个画板';

const session = useSession({
  peers: async () => {
    peers = new Peers();
    await peers.start();
    return { env: peers.env(), stop: () => peers.stop() };
  },
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT });
    board.projectId = made.project.id;
  },
  ready: (page) => openCanvas(page, PROJECT),
});

afterEach(() => {
  peers.openGate();
});

const board = new Turns(session);
const snapshot = () => board.snapshot();
const turns = () => board.list();
const payload = payloadOf;
const status = statusOf;

/** Writes a new draft and runs it on `engine`; resolves with the turn card the back end drew for it. */
const runDraft = (page: Page, text: string, engine = 'codex') =>
  board.run(page, text, (draft) =>
    draft
      .getByTestId('gen-engine')
      .selectOption(engine)
      .then(() => {}),
  );

describe('prompt cards', () => {
  it('runs a prompt on Codex to pictures on the canvas, its progress shown on the turn card', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['正在构图', '画好了']));
    const turn = await runDraft(page, '雪山下的小屋');
    const card = turnCard(page, turn);
    await expect.poll(() => status(card)).toBe('已完成');
    expect(payload(turn)).toMatchObject({ text: '雪山下的小屋', job_id: expect.any(String) as string });
    const s = await snapshot();
    const outputs = s.edges.filter((e) => e.fromNodeId === turn.id && e.kind === 'produced');
    expect(outputs).toHaveLength(1);
    const out = s.nodes.find((n) => n.id === outputs[0].toNodeId)!;
    expect(out).toMatchObject({ kind: 'asset', role: 'output' });
    // The output is a new library asset, drawn on its card from the library's record. Automatic
    // naming may rename it meanwhile, so the card is compared with the record as it is now.
    const captionMatchesRecord = async () => {
      const [asset] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: [out.assetId] });
      return (await turnCard(page, out).locator('.card-caption').innerText()) === asset.name;
    };
    await expect.poll(captionMatchesRecord).toBe(true);
    await card.getByTestId('prompt-continue').waitFor();
    await shoot(page, 'prompt-card-done');
  });

  it('continues a finished turn from its output under the same job', async () => {
    const { page } = session;
    const [first] = await turns();
    peers.codexSays(codexTurn(['再画一张']));
    await turnCard(page, first).getByTestId('prompt-continue').click();
    const dialog = page.getByTestId('gen-continue');
    await dialog.getByTestId('gen-continue-input').fill('加上炊烟');
    await shoot(page, 'prompt-continue-dialog');
    await dialog.getByTestId('gen-continue-input').press('Control+Enter');
    await expect.poll(async () => (await turns()).length).toBe(2);
    const next = (await turns())[1];
    expect(payload(next).job_id).toBe(payload(first).job_id);
    await expect.poll(() => status(turnCard(page, next))).toBe('已完成');
    const s = await snapshot();
    expect(s.edges.some((e) => e.toNodeId === next.id && e.kind === 'continued')).toBe(true);
  });

  it('cancels a turn while it runs', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['不会到这里']));
    peers.closeGate();
    const turn = await runDraft(page, '会被取消的一轮');
    const card = turnCard(page, turn);
    // Waits for this turn's own run: automatic naming of earlier outputs starts runs too.
    await expect.poll(() => peers.codexPrompts().some((p) => p.includes('会被取消的一轮'))).toBe(true);
    await expect.poll(() => status(card)).toBe('生成中');
    await shoot(page, 'prompt-card-running');
    await card.getByTestId('prompt-cancel').click();
    await expect.poll(() => status(card)).toBe('已取消');
    await expect.poll(async () => payload((await turns()).find((t) => t.id === turn.id)!).status).toBe('cancelled');
    await card.getByTestId('prompt-retry').waitFor();
  });

  it('shows a failure on its card, and a retry runs the turn again', async () => {
    const { page } = session;
    peers.codexSays([
      { type: 'thread.started', thread_id: 'th-x' },
      { type: 'turn.failed', error: { message: '额度已用完' } },
    ]);
    const turn = await runDraft(page, '会失败的一轮');
    const card = turnCard(page, turn);
    await expect.poll(() => status(card)).toBe('失败');
    await expect.poll(() => card.getByTestId('prompt-detail').innerText()).toContain('额度已用完');
    expect(await card.getByTestId('prompt-detail').innerText()).toMatch(/^codex: /);
    await shoot(page, 'prompt-card-failed');

    peers.codexSays(codexTurn(['这次好了']));
    const before = (await turns()).length;
    await card.getByTestId('prompt-retry').click();
    await expect.poll(async () => (await turns()).length).toBe(before + 1);
    const again = (await turns())[before];
    expect(payload(again)).toMatchObject({ text: '会失败的一轮', job_id: payload(turn).job_id });
    await expect.poll(() => status(turnCard(page, again))).toBe('已完成');
  });

  it('shows a refusal on the draft and keeps what was typed', async () => {
    const { page } = session;
    await addDraft(page, '没有首帧的视频');
    const draft = lastDraft(page);
    await draft.getByTestId('prompt-input').fill('没有首帧的视频，镜头缓慢推进');
    await draft.getByTestId('gen-engine').selectOption('comfy');
    await draft.getByTestId('prompt-run').click();
    expect(await draft.getByTestId('prompt-error').innerText()).toBe('请提供首帧及 1–16000 字提示词');
    expect(await draft.getByTestId('prompt-input').inputValue()).toBe('没有首帧的视频，镜头缓慢推进');
    await draft.getByTestId('prompt-options').click();
    await page.getByTestId('gen-options').waitFor();
    await shoot(page, 'prompt-options-dialog');
    await page.keyboard.press('Escape');
    await page.getByTestId('gen-options').waitFor({ state: 'detached' });
  });

  it('picks a running turn up again after a reload and hears its end', async () => {
    const { page } = session;
    // A canvas of its own, small enough that its cards stay in view.
    board.projectId = (
      await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name: SECOND })
    ).project.id;
    await page.getByTestId('canvas-back').click();
    await openCanvas(page, SECOND);
    peers.codexSays(codexTurn(['重新载入之后']));
    peers.closeGate();
    const turn = await runDraft(page, '重新载入时仍在运行');
    await expect.poll(() => status(turnCard(page, turn))).toBe('生成中');
    // What was typed into a card not run yet since it was made survives the reload too.
    await addDraft(page, '还没运行的草稿');
    const draftNode = (await snapshot()).nodes.find((n) => !payload(n).job_id && payload(n).text === '还没运行的草稿')!;
    await turnCard(page, draftNode).getByTestId('prompt-input').fill('还没运行的草稿，改过的字');
    await reloadCanvas(page, SECOND);
    const card = turnCard(page, turn);
    await expect.poll(() => status(card)).toBe('生成中');
    await card.getByTestId('prompt-cancel').waitFor();
    peers.openGate();
    await expect.poll(() => status(card)).toBe('已完成');
    await expect
      .poll(
        async () => (await snapshot()).edges.filter((e) => e.fromNodeId === turn.id && e.kind === 'produced').length,
      )
      .toBe(1);
    await turnCard(page, draftNode).waitFor();
    expect(await turnCard(page, draftNode).getByTestId('prompt-input').inputValue()).toBe('还没运行的草稿，改过的字');
  });

  it('updates a second window on the same canvas with the turns the first one runs', async () => {
    const { page } = session;
    const other = await session.app.context.newPage();
    try {
      await other.goto(`${session.host.url}#qvtoken=${session.host.token}`);
      await other.getByTestId('library-screen').waitFor();
      await openCanvas(other, SECOND);
      // Zoomed out, the other window sees the place right of the cards where the new turn lands.
      for (let i = 0; i < 6; i++) await other.locator('.react-flow__controls-zoomout').click();
      peers.codexSays(codexTurn(['另一个窗口也看得到']));
      peers.closeGate();
      const turn = await runDraft(page, '两个窗口');
      const there = turnCard(other, turn);
      await expect.poll(() => status(there)).toBe('生成中');
      await there.getByTestId('prompt-cancel').waitFor();
      peers.openGate();
      await expect.poll(() => status(there)).toBe('已完成');
      await expect.poll(() => status(turnCard(page, turn))).toBe('已完成');
    } finally {
      await other.close();
    }
  });

  it('takes references dropped from the library and picked on the canvas, in that order', async () => {
    const { page } = session;
    const files = copyPictures(join(session.host.dir, 'refs'), PICTURES.slice(0, 2));
    await invoke(session.host, 'import_files', { sources: files, projectId: board.projectId });
    const tiles = page.getByTestId('library-tile');
    await expect.poll(() => tiles.count()).toBeGreaterThanOrEqual(2);
    // One picture goes onto the canvas by itself, and is picked there.
    await dragOnto(page, tiles.nth(1), page.locator('.react-flow__pane'), { x: -250, y: 200 });
    await expect.poll(() => page.locator('[data-testid="card-asset"]:not(:has(.card-role))').count()).toBe(1);
    await addDraft(page, '两张参考图');
    const draft = lastDraft(page);
    await dragOnto(page, tiles.nth(0), draft);
    await expect.poll(() => draft.getByTestId('prompt-options').innerText()).toBe('选项 · 参考 1');
    await page.locator('[data-testid="card-asset"]:not(:has(.card-role))').first().click();
    await draft.getByTestId('prompt-options').click();
    await page.getByTestId('gen-pick-selected').click();
    await expect.poll(() => page.getByTestId('gen-ref-list').locator('li').count()).toBe(2);
    await shoot(page, 'prompt-options-references');
    await page.getByRole('button', { name: '完成' }).click();

    peers.codexSays(codexTurn(['参考好了']));
    const before = (await turns()).length;
    await draft.getByTestId('prompt-run').click();
    await expect.poll(async () => (await turns()).length).toBe(before + 1);
    const turn = (await turns())[before];
    await expect.poll(() => status(turnCard(page, turn))).toBe('已完成');
    const s = await snapshot();
    const draftNode = s.nodes.find((n) => n.kind === 'prompt' && payload(n).text === '两张参考图')!;
    const linked = (to: string) =>
      s.edges
        .filter((e) => e.toNodeId === to && e.kind === 'input')
        .sort((a, b) => a.ordinal - b.ordinal)
        .map((e) => e.fromNodeId);
    // The turn reuses the cards the pictures came from, in the order they were given.
    expect(linked(turn.id)).toEqual(linked(draftNode.id));
    expect(linked(turn.id)).toHaveLength(2);
    const refs = (payload(turn).reference_assets as { asset_id: string }[]).map((r) => r.asset_id);
    const cards = linked(turn.id).map((id) => s.nodes.find((n) => n.id === id)!.assetId);
    expect(refs).toEqual(cards);
  });

  it('runs the OpenAI-compatible engine and places its pictures beside the card', async () => {
    const { page } = session;
    peers.openaiAnswers({
      '/v1/images/generations': {
        status: 200,
        body: JSON.stringify({ data: [{ b64_json: PNG_BASE64 }, { b64_json: PNG_BASE64 }] }),
      },
    });
    await addDraft(page, '两只纸鹤');
    const draft = lastDraft(page);
    await draft.getByTestId('gen-engine').selectOption('openai');
    await draft.getByTestId('prompt-options').click();
    await page.getByTestId('gen-count').selectOption('2');
    await page.getByRole('button', { name: '完成' }).click();
    await draft.getByTestId('prompt-run').click();
    await expect.poll(() => draft.getByTestId('prompt-status').innerText()).toBe('已完成');
    const s = await snapshot();
    const draftNode = s.nodes.find((n) => n.kind === 'prompt' && payload(n).text === '两只纸鹤')!;
    const produced = s.edges.filter((e) => e.fromNodeId === draftNode.id && e.kind === 'produced');
    expect(produced).toHaveLength(2);
    for (const e of produced) expect(s.nodes.find((n) => n.id === e.toNodeId)).toMatchObject({ role: 'output' });
    await lastDraft(page).waitFor();
    await shoot(page, 'openai-pictures-placed');
  });

  it('leaves one card with the prompt once a draft runs: the turn’s, in the draft’s place', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['一张就够']));
    await addDraft(page, '湖边的灯塔');
    const draftId = await cardIdOf(lastDraft(page));
    const draft = (await snapshot()).nodes.find((n) => n.id === draftId)!;
    await turnCard(page, draft).getByTestId('prompt-input').press('Control+Enter');
    await expect.poll(async () => (await turns()).filter((t) => payload(t).text === '湖边的灯塔').length).toBe(1);
    const turn = (await turns()).find((t) => payload(t).text === '湖边的灯塔')!;
    // The back end put the turn's card where the draft was and holds it there.
    expect([turn.x, turn.y, turn.positionLocked]).toEqual([draft.x, draft.y, true]);
    // Every prompt card on the page, by the text it shows: the draft's in its box, a turn's as text.
    const shownPrompts = () =>
      page
        .getByTestId('card-prompt')
        .evaluateAll((cards) =>
          cards.map(
            (c) =>
              c.querySelector('textarea')?.value ?? c.querySelector('.card-text')?.textContent ?? '(no text drawn)',
          ),
        );
    await expect.poll(async () => (await shownPrompts()).filter((t) => t === '湖边的灯塔').length).toBe(1);
    await turnCard(page, draft).waitFor({ state: 'detached' });
    const left = (await snapshot()).nodes.find((n) => n.id === draftId);
    expect(left === undefined || left.hiddenAt !== null).toBe(true);
    await expect.poll(() => status(turnCard(page, turn))).toBe('已完成');
    await shoot(page, 'prompt-draft-became-turn');
  });

  it('shows the back end’s refusal of the OpenAI-compatible engine on its card', async () => {
    const { page } = session;
    peers.openaiAnswers({ '/v1/images/generations': { status: 400, body: '{"error":"bad prompt"}' } });
    await addDraft(page, '被拒绝的请求');
    const draft = lastDraft(page);
    await draft.getByTestId('gen-engine').selectOption('openai');
    await draft.getByTestId('prompt-run').click();
    await expect
      .poll(() => draft.getByTestId('prompt-error').innerText())
      .toBe('codex: OpenAI 返回 HTTP 400 | {"error":"bad prompt"}');
    expect(await draft.getByTestId('prompt-input').inputValue()).toBe('被拒绝的请求');
  });
});
