// Agent cards as steps of workflow runs, in Chromium against the real back end: a local agent card
// after a text card, whose agent (the fake Codex CLI) asks the desktop for a picture that is made
// once, also across a reload in the middle of the run; and a cloud agent card followed against the
// fake hosted backend until its result is accepted and taken into the library.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { AppSettings, CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { Peers, reloadCanvas } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { openWorkflow, runAll, storedWorkflow } from './workflowBoard';
import { copyPictures, PICTURES } from './pictures';

const PICTURE_PROMPT = '一只橘猫趴在窗台上';
const RESULT_TEXT = '窗台上的橘猫画好了。';
const NAMING = '请据此给图片取一个';
const AGENT_RUN = '/functions/v1/agent-run';

let cloud: FakeCloud;
let peers: Peers;
let answersFile = '';

const session = useSession({
  peers: async (dir) => {
    cloud = await startFakeCloud();
    peers = new Peers();
    await peers.start();
    answersFile = join(dir, 'answers.jsonl');
    return {
      env: {
        ...cloud.hostEnv,
        ...peers.env(),
        // A card run asks for one picture, waits for the answer, then writes its result.
        FAKE_CODEX_GENERATION: JSON.stringify({ prompt: PICTURE_PROMPT, images: [], ratio: '1:1' }),
        FAKE_CODEX_ANSWERS: answersFile,
        FAKE_CODEX_RESULT: JSON.stringify({
          schemaVersion: 1,
          requestId: '{id}',
          text: RESULT_TEXT,
          images: ['cat.png'],
        }),
        FAKE_CODEX_ARTIFACTS: 'cat.png',
        FAKE_CODEX_IMAGE_FILE: PICTURES.find((p) => p.endsWith('.png')) ?? PICTURES[0],
      },
      args: cloud.hostArgs,
      stop: () => {
        cloud.stop();
        peers.stop();
      },
    };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    const settings = await invoke<AppSettings>(host, 'get_settings');
    await invoke(host, 'update_settings', { settings: { ...settings, agent_mode_enabled: true } });
  },
});

type Node = Record<string, unknown>;
type Run = { id: string; status: string; error?: string; steps: Record<string, { status: string; handle?: Node }> };
type Doc = { nodes: Node[]; runs?: Run[] };

const ref = (nodeId: string, portId = 'text') => ({ nodeId, portId });
const stored = (projectId: string) => storedWorkflow<Doc>(session, projectId);
const statusOf = async (projectId: string) => {
  const r = (await stored(projectId)).runs?.[0];
  return r?.status === 'failed' ? `failed: ${r.error}` : r?.status;
};
const nodeOf = async (projectId: string, id: string) => (await stored(projectId)).nodes.find((n) => n.id === id)!;
const canvas = (projectId: string) => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
/** The pictures made for the agent (its own card run and the automatic naming left out). */
const creations = () =>
  peers.codexPrompts().filter((p) => p.includes(PICTURE_PROMPT) && !p.includes('请求 ') && !p.includes(NAMING)).length;
const answers = () =>
  existsSync(answersFile)
    ? readFileSync(answersFile, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l) as Node)
    : [];

/** Saves the workflow of a project and opens its canvas with the workflow panel. */
const open = (projectId: string, name: string, nodes: Node[]) => openWorkflow(session, projectId, name, nodes);

describe('agent cards in workflow runs', () => {
  it('runs a text card and an agent card: one picture made for the agent, also across a reload', async () => {
    const { page, host } = session;
    // A card run's CLI session must carry a UUID, as the real CLI's does.
    peers.codexSays([
      { type: 'thread.started', thread_id: '0199a0b2-4c1d-7e2f-8a3b-5c6d7e8f9a0b' },
      { type: 'item.completed', item: { type: 'agent_message', text: '好的' } },
      { type: 'turn.completed' },
    ]);
    // A project made from a folder: its id is a ULID, which the agent's session scope takes as a UUID.
    const folder = join(host.dir, 'agents-board');
    copyPictures(folder, PICTURES.slice(0, 1));
    const made = await invoke<ProjectImportResult>(host, 'create_project', { workspacePath: folder });
    const projectId = made.project.id;
    await open(projectId, made.project.name, [
      wiredCard('t', 'text', {}, { textSource: 'text-t', prompt: '一只橘猫' }),
      wiredCard(
        'a',
        'agent',
        { text: [ref('t')] },
        { prompt: '画一只窗台上的橘猫，再用一句话介绍它', provider: 'codex' },
      ),
    ]);
    // The first answer never arrives: the window is reloaded with the picture made but unanswered.
    await page.route('**/invoke/agent_ds_workflow_generation_response', () => {});
    await runAll(page);
    await expect.poll(creations, { timeout: 60_000 }).toBe(1);
    const [run] = (await stored(projectId)).runs!;
    // The request id and the generation are kept in the run's step; no run of its own.
    expect((await stored(projectId)).runs).toHaveLength(1);
    expect(run.steps.t.status).toBe('done');
    expect(run.steps.a.handle).toMatchObject({ requestId: expect.any(String) as string, transport: 'codex-cli' });
    expect(Object.values(run.steps.a.handle!.generations as object)).toHaveLength(1);
    expect(((await nodeOf(projectId, 'a')).sessionNodeIds as string[])[0]).toMatch(/^gen-prompt:.*:0$/);
    await shoot(page, 'workflow-agents-running');

    await page.unroute('**/invoke/agent_ds_workflow_generation_response');
    await reloadCanvas(page, made.project.name);
    await expect.poll(() => statusOf(projectId), { timeout: 90_000 }).toBe('done');
    expect(creations()).toBe(1);
    expect(answers()).toHaveLength(1);
    const doc = await stored(projectId);
    expect(doc.runs).toHaveLength(1);
    const a = doc.nodes.find((n) => n.id === 'a')!;
    const outputs = a.outputs as { text: { text: string }; image: { assetIds: string[]; nodeIds: string[] } };
    expect(outputs.text).toMatchObject({ type: 'text', text: RESULT_TEXT });
    expect(outputs.image.assetIds).toHaveLength(1);
    expect(a.resultNodeIds).toEqual(outputs.image.nodeIds);
    const placed = (await canvas(projectId)).nodes.filter((n) => outputs.image.nodeIds.includes(n.id));
    expect(placed.map((n) => n.assetId)).toEqual(outputs.image.assetIds);
    await page.getByTestId('workflow-toggle').click();
    await page.getByTestId('workflow-runs').waitFor();
    await shoot(page, 'workflow-agents-done');
  });

  it('follows a cloud agent card to its accepted result, taken into the library once', async () => {
    const { page } = session;
    const name = '工作流：Cloud Agent';
    const projectId = (await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name })).project.id;
    await open(projectId, name, [
      wiredCard('t', 'text', {}, { textSource: 'text-t', prompt: '秋天的咖啡馆' }),
      wiredCard('c', 'agent', { text: [ref('t')] }, { prompt: '做一张海报', agentTransport: 'cloud', ratio: '3:4' }),
    ]);
    await runAll(page);
    const created = async () =>
      (await cloud.requests(AGENT_RUN)).map((b) => JSON.parse(b) as Node).filter((x) => x.action === 'create');
    await expect.poll(async () => (await created()).length, { timeout: 30_000 }).toBe(1);
    expect((await created())[0]).toMatchObject({ goal: '做一张海报\n\n秋天的咖啡馆', ratio: '3:4' });
    await expect
      .poll(async () => (await stored(projectId)).runs?.[0]?.steps.c?.handle?.cloudRunId)
      .toMatch(/^agent-run-/);
    const runId = (await stored(projectId)).runs![0].steps.c.handle!.cloudRunId as string;

    const files = copyPictures(join(session.fakes, 'cloud-agent'), PICTURES.slice(2, 4));
    const artifacts: Node[] = [];
    for (const [i, file] of files.entries()) {
      const served = await cloud.artifact(`/wf-art-${i}.png`, file, 'image/png');
      await cloud.agentUrl(`wf-art-${i}`, served.url);
      artifacts.push({
        id: `wf-art-${i}`,
        role: i === 0 ? 'final_result' : 'stage_result',
        mime: 'image/png',
        bytes: served.bytes,
        sha256: served.sha256,
        downloaded_at: null,
      });
    }
    const state = (status: string, run: Node = {}) => ({
      run: { status, ...run },
      events: [],
      approvals: [],
      clarifications: [],
      artifacts,
    });
    await cloud.agentState(runId, state('awaiting_result_feedback'));
    await expect
      .poll(() => page.locator('[data-testid="workflow-card"][data-workflow-id="c"]').innerText(), { timeout: 30_000 })
      .toContain('等待确认结果');
    await shoot(page, 'workflow-agents-cloud-waiting');
    // The person accepts the result (as the Agent panel's 接受结果 does).
    await cloud.agentOn('result_feedback', runId, state('succeeded', { result_feedback_action: 'accept' }));
    await invoke(session.host, 'cloud_agent_feedback', { runId, feedbackAction: 'accept', text: '' });
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    const c = await nodeOf(projectId, 'c');
    const image = (c.outputs as { image: { assetIds: string[]; nodeIds: string[] } }).image;
    expect(image.assetIds).toHaveLength(2);
    expect(image.nodeIds).toHaveLength(2);
    expect(c.resultNodeIds).toEqual(image.nodeIds);
    const acks = (await cloud.requests(AGENT_RUN))
      .map((b) => JSON.parse(b) as Node)
      .filter((x) => x.action === 'artifact_received');
    expect(acks.map((x) => x.artifactId).sort()).toEqual(['wf-art-0', 'wf-art-1']);
    await shoot(page, 'workflow-agents-cloud-done');
  });

  it('stops a run with a cloud agent card: stored as stopped, then the cloud run is cancelled', async () => {
    const { page } = session;
    const name = '工作流：停止 Cloud Agent';
    const projectId = (await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name })).project.id;
    await open(projectId, name, [wiredCard('c', 'agent', {}, { prompt: '画三张草图', agentTransport: 'cloud' })]);
    await runAll(page);
    await expect
      .poll(async () => (await stored(projectId)).runs?.[0]?.steps.c?.handle?.cloudRunId, { timeout: 30_000 })
      .toMatch(/^agent-run-/);
    const runId = (await stored(projectId)).runs![0].steps.c.handle!.cloudRunId as string;
    await cloud.agentOn('cancel', runId, {
      run: { status: 'cancelled' },
      events: [],
      approvals: [],
      clarifications: [],
      artifacts: [],
    });
    await page.getByTestId('workflow-run-row').first().getByRole('button', { name: '停止' }).click();
    await expect.poll(() => statusOf(projectId)).toBe('stopped');
    const cancels = async () =>
      (await cloud.requests(AGENT_RUN)).map((b) => JSON.parse(b) as Node).filter((x) => x.action === 'cancel');
    await expect.poll(async () => (await cancels()).length).toBe(1);
    await expect
      .poll(
        async () =>
          (await invoke<{ runId: string; status: string }[]>(session.host, 'cloud_agent_list')).find(
            (r) => r.runId === runId,
          )?.status,
      )
      .toBe('cancelled');
    expect((await stored(projectId)).runs![0].steps.c.status).toBe('cancelled');
  });
});
