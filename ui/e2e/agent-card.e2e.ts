// An agent card of a canvas workflow in Chromium against the real back end and the fake Codex
// CLI: the card run asks the desktop for a picture, the page creates the job once (also when the
// window is reloaded between creating it and answering), the agent's text and picture land on
// the card and the canvas, and a second run is stopped.
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';
import { PICTURES } from './pictures';

const FAKE_CODEX = resolve(__dirname, '../../tests/fakes/codex/codex');
const PROJECT = '智能体画板';
const NODE = 'agent-card-1';
const PICTURE_PROMPT = '一只橘猫趴在窗台上';
// The automatic naming run beside each picture run quotes the picture's prompt.
const NAMING = '请据此给图片取一个';
const RESULT_TEXT = '已提交生图：橘猫。\n窗台上的橘猫画好了。';
let projectId: string;
let fakes: string;

type Doc = { nodes: Record<string, unknown>[]; runs?: Record<string, unknown>[] };
const stored = () => invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId });

const lines = (file: string) =>
  existsSync(file)
    ? readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l) as unknown)
    : [];
/** The Codex runs that made the agent's picture (the card's own run reads its contract instead). */
const creations = () =>
  (lines(join(fakes, 'runs.jsonl')) as { stdin: string | null }[]).filter(
    (r) => r.stdin?.includes(PICTURE_PROMPT) && !r.stdin.includes('请求 ') && !r.stdin.includes(NAMING),
  ).length;
const answers = () => lines(join(fakes, 'answers.jsonl')) as Record<string, unknown>[];

const session = useSession({
  peers: (dir) => {
    fakes = dir;
    writeFileSync(join(dir, 'gate'), 'open');
    // Every run ends its turn the way the CLI does.
    const turn = [
      { type: 'thread.started', thread_id: '0199a0b2-4c1d-7e2f-8a3b-5c6d7e8f9a0b' },
      { type: 'item.completed', item: { type: 'agent_message', text: '好的' } },
      { type: 'turn.completed' },
    ];
    writeFileSync(join(dir, 'stdout'), turn.map((e) => JSON.stringify(e)).join('\n') + '\n');
    return {
      env: {
        QUORVELLE_CODEX_BINARY: FAKE_CODEX,
        FAKE_CODEX_RECORD: join(dir, 'runs.jsonl'),
        FAKE_CODEX_GATE: join(dir, 'gate'),
        FAKE_CODEX_IMAGES: 'run/out-{pid}.png',
        FAKE_CODEX_IMAGES_UNLESS: NAMING,
        FAKE_CODEX_STDOUT_FILE: join(dir, 'stdout'),
        FAKE_CODEX_GENERATION: JSON.stringify({ prompt: PICTURE_PROMPT, images: [], ratio: '1:1' }),
        FAKE_CODEX_ANSWERS: join(dir, 'answers.jsonl'),
        FAKE_CODEX_RESULT: JSON.stringify({
          schemaVersion: 1,
          requestId: '{id}',
          text: RESULT_TEXT,
          images: ['cat.png'],
        }),
        FAKE_CODEX_ARTIFACTS: 'cat.png',
        FAKE_CODEX_IMAGE_FILE: PICTURES.find((p) => p.endsWith('.png')) ?? PICTURES[0],
      },
    };
  },
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT });
    projectId = made.project.id;
    await invoke(host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: {
        schema_version: 1,
        run: null,
        nodes: [
          {
            id: NODE,
            kind: 'agent',
            action: 'describe',
            x: 80,
            y: 60,
            prompt: '画一只窗台上的橘猫，再用一句话介绍它',
            provider: 'codex',
            trigger: false,
            outputPorts: [],
            inputs: {},
            outputs: {},
          },
        ],
      },
    });
  },
  ready: (page) => openCanvas(page),
});

async function openCanvas(page: Page) {
  await page.getByTestId('tab-projects').click();
  await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();
}

const card = (page: Page) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${NODE}"]`);

describe('agent card', () => {
  it('answers the agent picture request with one job, also across a reload, and takes in the result', async () => {
    const { page } = session;
    // The first answer never arrives: the window is reloaded with the job created but unanswered.
    await page.route('**/invoke/agent_ds_workflow_generation_response', () => {});
    await card(page).getByTestId('agent-run').click();
    await expect.poll(() => card(page).getByTestId('agent-status').innerText()).toContain('Codex CLI 已启动，等待结果');
    await expect.poll(creations, { timeout: 30_000 }).toBe(1);
    const run = (await stored()).document.runs!.at(-1)!;
    expect(run).toMatchObject({ status: 'running', order: [NODE], writeNodeIds: [NODE] });
    await expect.poll(() => card(page).getByTestId('agent-cancel').isVisible()).toBe(true);
    await shoot(page, 'agent-card-running');

    // The job exists, the agent still waits for its answer.
    await new Promise((r) => setTimeout(r, 3_000));
    expect(answers()).toEqual([]);
    await page.unroute('**/invoke/agent_ds_workflow_generation_response');
    await page.reload();
    // The reloaded window comes back to the canvas it showed.
    await page.getByTestId('canvas-screen').waitFor();
    await expect.poll(() => card(page).getByTestId('agent-result').innerText(), { timeout: 60_000 }).toBe(RESULT_TEXT);
    expect(creations()).toBe(1);
    const [answer] = answers();
    expect(answers()).toHaveLength(1);
    // A job already stored is answered with its receipt, or its pictures once it is done.
    expect(Object.keys(answer)).toEqual([expect.stringMatching(/^(submitted|images)$/)]);

    const doc = (await stored()).document;
    const done = doc.runs!.find((r) => r.id === run.id)!;
    expect(done.status).toBe('done');
    const outputs = doc.nodes.find((n) => n.id === NODE)!.outputs as Record<
      string,
      { assetIds?: string[]; nodeIds?: string[] }
    >;
    expect(outputs.text).toMatchObject({ type: 'text', text: RESULT_TEXT });
    expect(outputs.image.assetIds).toHaveLength(1);
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
    const placed = snap.nodes.filter((n) => outputs.image.nodeIds!.includes(n.id));
    expect(placed.map((n) => n.assetId)).toEqual(outputs.image.assetIds);
    await expect.poll(() => card(page).getByTestId('agent-run').isEnabled()).toBe(true);
    await shoot(page, 'agent-card-done');
    // A release build offers none of the development agent modes.
    expect(await page.getByTestId('dev-agent-toggle').count()).toBe(0);
  });

  it('stops a run: stored as stopped, and the agent is told', async () => {
    const { page } = session;
    rmSync(join(fakes, 'gate'));
    await card(page).getByTestId('agent-run').click();
    await expect.poll(() => card(page).getByTestId('agent-status').innerText()).toContain('Codex CLI 已启动，等待结果');
    await card(page).getByTestId('agent-cancel').click();
    await expect.poll(() => card(page).getByTestId('agent-status').innerText()).toContain('已停止');
    const run = (await stored()).document.runs!.at(-1)!;
    expect(run.status).toBe('stopped');
    // The card's run is a workflow run: its request id is the handle of its one step.
    const requestId = (run.steps as Record<string, { handle: { requestId: string } }>)[NODE].handle.requestId;
    await expect
      .poll(async () => {
        const r = await invoke<{ error?: unknown } | null>(session.host, 'agent_ds_workflow_result', { requestId });
        return typeof r?.error;
      })
      .toBe('string');
    expect(creations()).toBe(1);
    await shoot(page, 'agent-card-stopped');
    writeFileSync(join(fakes, 'gate'), 'open');
  });
});
