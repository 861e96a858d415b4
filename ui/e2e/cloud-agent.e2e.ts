// The Cloud Agent from a canvas thread, in Chromium against the real back end signed in to the
// fake hosted backend, whose "agent-run" function the tests steer run by run: a goal with two
// references accepted into the library and onto the thread, an approval and a clarification, and
// a local task made by the fake Codex CLI after a failure the card shows.
import type { Locator, Page } from 'playwright-core';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { AppSettings, CanvasSnapshot, CloudAgentRun, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { codexTurn, importPicture, openCanvas, Peers } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

const PROJECT = 'Agent 画板';
const AGENT_RUN = '/functions/v1/agent-run';
let cloud: FakeCloud;
let projectId = '';
const peers = new Peers();

const session = useSession({
  peers: async () => {
    cloud = await startFakeCloud();
    await peers.start();
    return {
      env: { ...cloud.hostEnv, ...peers.env() },
      args: cloud.hostArgs,
      stop: () => {
        cloud.stop();
        peers.stop();
      },
    };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
    const settings = await invoke<AppSettings>(host, 'get_settings');
    await invoke(host, 'update_settings', { settings: { ...settings, agent_mode_enabled: true } });
  },
  ready: (page) => openCanvas(page, PROJECT),
});

const actions = async () => (await cloud.requests(AGENT_RUN)).map((b) => JSON.parse(b) as Record<string, unknown>);
const sent = async (action: string) => (await actions()).filter((a) => a.action === action);
const runs = () => invoke<CloudAgentRun[]>(session.host, 'cloud_agent_list');
const canvas = () => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });

/** A run object as the service's `get` answers it. */
const state = (status: string, extra: Record<string, unknown> = {}, run: Record<string, unknown> = {}) => ({
  run: { status, ...run },
  events: [],
  approvals: [],
  clarifications: [],
  artifacts: [],
  ...extra,
});

/** A new thread from the side panel, focused, with the agent's composer under it. */
async function newThread(page: Page, title: string): Promise<void> {
  await page.getByTestId('threads-panel').getByRole('button', { name: '新建线程' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input').fill(title);
  await dialog.getByRole('button', { name: '确定' }).click();
  await page.getByTestId('agent-composer').waitFor();
}

/** Writes the goal and starts with Ctrl+Enter; resolves with the new run's id and its card. */
async function start(page: Page, goal: string): Promise<{ runId: string; card: Locator }> {
  const before = (await sent('create')).length;
  await page.getByTestId('agent-goal').fill(goal);
  await page.getByTestId('agent-goal').press('Control+Enter');
  await expect.poll(async () => (await sent('create')).length).toBe(before + 1);
  const runId = `agent-run-${before + 1}`;
  await expect.poll(async () => (await runs()).some((r) => r.runId === runId)).toBe(true);
  const card = page.getByTestId('agent-run').filter({ hasText: goal });
  await card.waitFor();
  return { runId, card };
}

const status = (card: Locator) => card.getByTestId('agent-run-status').innerText();

describe('Cloud Agent', () => {
  it('runs a goal with two references to an accepted result: pictures in the library and on the thread', async () => {
    const { page } = session;
    await newThread(page, '海报线程');
    const a = await importPicture(session, projectId, PICTURES[0]);
    const b = await importPicture(session, projectId, PICTURES[1]);
    const composer = page.getByTestId('agent-composer');
    await dragOnto(page, a.tile, composer);
    await dragOnto(page, b.tile, composer);
    await expect.poll(() => page.getByTestId('agent-ref').count()).toBe(2);
    await page.getByTestId('agent-ratio').selectOption('3:4');
    await shoot(page, 'agent-composer');

    const { runId, card } = await start(page, '把 @图1 的人物放进 @图2 的街景');
    const [create] = await sent('create');
    expect(create).toMatchObject({ goal: '把 @图1 的人物放进 @图2 的街景', inputCount: 2, ratio: '3:4' });
    const listed = (await runs()).find((r) => r.runId === runId)!;
    expect(listed.referenceAssetIds).toEqual([a.asset.id, b.asset.id]);
    expect(listed.threadId).not.toBeNull();
    // The composer is empty again for the next goal.
    expect(await page.getByTestId('agent-goal').inputValue()).toBe('');

    // Two pictures for the person to judge.
    const files = copyPictures(join(session.fakes, 'agent'), PICTURES.slice(2, 4));
    const artifacts = [];
    const addresses: string[] = [];
    for (const [i, file] of files.entries()) {
      const served = await cloud.artifact(`/art-${i}.png`, file, 'image/png');
      const id = `art-${i}`;
      await cloud.agentUrl(id, served.url);
      addresses.push(served.url);
      artifacts.push({
        id,
        role: i === 0 ? 'final_result' : 'stage_result',
        mime: 'image/png',
        bytes: served.bytes,
        sha256: served.sha256,
        downloaded_at: null,
      });
    }
    const selection = {
      type: 'result.ready',
      seq: 1,
      display_payload: { selectionVersion: 1, visibleArtifactIds: ['art-0', 'art-1'] },
    };
    await cloud.agentState(runId, state('awaiting_result_feedback', { artifacts, events: [selection] }));
    await expect.poll(() => status(card)).toBe('等待确认结果');
    await expect.poll(() => card.getByTestId('agent-artifact').count()).toBe(2);
    await expect
      .poll(() =>
        card
          .getByTestId('agent-artifact')
          .first()
          .evaluate((img) => (img as HTMLImageElement).naturalWidth),
      )
      .toBeGreaterThan(0);
    await shoot(page, 'agent-result');

    await cloud.agentOn(
      'result_feedback',
      runId,
      state('succeeded', { artifacts, events: [selection] }, { result_feedback_action: 'accept' }),
    );
    await card.getByRole('button', { name: '接受结果' }).click();
    await expect
      .poll(async () => (await page.getByTestId('notice-info').allInnerTexts()).join('\n'))
      .toContain('Agent 生成完成，2 张产物已加入素材库');
    const [feedback] = await sent('result_feedback');
    expect(feedback).toMatchObject({ feedbackAction: 'accept', text: '' });
    expect((await sent('artifact_received')).map((x) => x.artifactId).sort()).toEqual(['art-0', 'art-1']);

    // Both pictures are cards of the run's thread, drawn on the canvas.
    const thread = listed.threadId!;
    await expect
      .poll(
        async () =>
          (await canvas()).nodes.filter((n) => n.kind === 'asset' && n.threadId === thread && n.role !== 'reference')
            .length,
      )
      .toBe(2);
    const done = (await runs()).find((r) => r.runId === runId)!;
    expect(done.finalAssetId).not.toBeNull();
    expect(JSON.stringify(done.snapshot)).toContain('_quorvelleAgentIngestV1');
    await expect.poll(() => status(card)).toBe('已完成');
    // The signed addresses stay in the back end: neither the page nor the stored run holds one.
    const html = await page.evaluate(() => document.body.innerHTML);
    for (const url of addresses) {
      expect(html).not.toContain(url);
      expect(JSON.stringify(await runs())).not.toContain(url);
    }
    await shoot(page, 'agent-ingested');
  });

  it('asks for an approval, then a clarification answered with Enter, and cancels', async () => {
    const { page } = session;
    const { runId, card } = await start(page, '画三张草图');
    await cloud.agentState(
      runId,
      state('awaiting_approval', {
        approvals: [
          { id: 'ap-old', status: 'approved', title: '旧计划' },
          { id: 'ap-1', status: 'pending', title: '先出三张草图' },
        ],
      }),
    );
    await expect.poll(() => card.getByTestId('agent-approval').innerText()).toContain('先出三张草图');
    expect(await card.getByTestId('agent-feedback').count()).toBe(0);
    await cloud.agentOn(
      'approve',
      runId,
      state('awaiting_clarification', {
        approvals: [{ id: 'ap-1', status: 'approved' }],
        clarifications: [{ id: 'cl-1', status: 'pending', question: '<b>要什么颜色？</b>', context_hash: 'ctx 1' }],
      }),
    );
    await card.getByTestId('agent-approval').getByRole('button', { name: '批准' }).click();
    // The question is shown as the cloud wrote it, markup and all.
    await expect.poll(() => card.getByTestId('agent-clarification').innerText()).toContain('<b>要什么颜色？</b>');
    expect(await card.getByTestId('agent-clarification').locator('b').count()).toBe(0);
    expect(await sent('approve')).toEqual([{ action: 'approve', approvalId: 'ap-1' }]);
    await shoot(page, 'agent-clarification');

    await cloud.agentOn('answer_clarification', runId, state('running', {}, { progress: 40, current_step: '画草图' }));
    await card.getByTestId('agent-answer').fill('  蓝色  ');
    await card.getByTestId('agent-answer').press('Enter');
    await expect.poll(() => status(card)).toBe('运行中');
    expect(await sent('answer_clarification')).toEqual([
      { action: 'answer_clarification', answer: '蓝色', clarificationId: 'cl-1', contextHash: 'ctx 1' },
    ]);

    await cloud.agentOn('cancel', runId, state('cancelled'));
    await card.getByTestId('agent-cancel').click();
    await expect.poll(() => status(card)).toBe('已取消');
    expect(await card.getByTestId('agent-cancel').count()).toBe(0);
  });

  it('keeps the composer as written when the start is refused', async () => {
    const { page } = session;
    await page.getByTestId('agent-goal').fill('   ');
    await page.getByTestId('agent-start').click();
    await expect.poll(() => page.getByTestId('agent-start-error').innerText()).toBe('请先写下要 Agent 完成的目标');
    // A goal over the back end's limit: its refusal is shown and the text stays.
    const long = '长'.repeat(4001);
    await page.getByTestId('agent-goal').fill(long);
    await page.getByTestId('agent-goal').press('Control+Enter');
    await expect.poll(() => page.getByTestId('agent-start-error').innerText()).toBe('Agent 意图须为 1–4000 个字符');
    expect(await page.getByTestId('agent-goal').inputValue()).toBe(long);
    await page.getByTestId('agent-goal').fill('');
  });

  it('makes a local task with the fake Codex, shows its failure, and succeeds on a later poll', async () => {
    const { page } = session;
    const { runId, card } = await start(page, '本机画一只猫');
    peers.codexSays([
      { type: 'thread.started', thread_id: 'th-x' },
      { type: 'turn.failed', error: { message: '额度已用完' } },
    ]);
    const waiting = state('awaiting_local_task', {
      pendingLocalTask: { callId: 'call-1', provider: 'codex', prompt: '画一只橘猫', inputs: [] },
    });
    await cloud.agentState(runId, waiting);
    await expect.poll(() => card.getByTestId('agent-local').innerText()).toContain('等待本机生成（Codex）');
    await expect
      .poll(() => card.getByTestId('agent-local-failed').innerText(), { timeout: 30000 })
      .toContain('额度已用完');
    expect((await sent('local_task_fail'))[0]).toMatchObject({ callId: 'call-1', errorCode: 'codex_local_failed' });
    await shoot(page, 'agent-local-failed');

    peers.codexSays(codexTurn(['画好了']));
    await cloud.agentOn('local_task_complete', runId, state('running', {}, { current_step: '检查本机结果' }));
    await expect.poll(() => status(card), { timeout: 30000 }).toBe('运行中');
    expect(await card.getByTestId('agent-local-failed').count()).toBe(0);
    const [complete] = await sent('local_task_complete');
    expect(complete).toMatchObject({ callId: 'call-1', runId, mime: 'image/png' });
    expect(peers.codexPrompts().some((p) => p.includes('画一只橘猫'))).toBe(true);
  });
});
