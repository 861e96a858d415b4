// A workflow run whose back end is killed (kill -9) in the middle of a generation and started again
// on the same data folder: the reopened page takes the run up by the job it saved and never sends
// a job twice. A job the dead back end had not yet received goes out once, with its saved ids; one
// the fake Codex was already drawing is failed by the back end's own recovery, and the run says so
// until 继续 runs it anew.
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { codexTurn, openCanvas, Peers } from './generationPeers';
import { closeApp, crashHost, invoke, openApp, shoot, startHost, stopHost, type Browser, type Host } from './harness';

type Run = {
  id: string;
  status: string;
  error?: string;
  steps: Record<string, { status: string; error?: string; handle?: { jobId?: string; turnKey?: string } }>;
};
type Doc = { nodes: Record<string, unknown>[]; runs?: Run[] };

let peers: Peers;
let host: Host;
let app: Browser;

beforeAll(async () => {
  peers = new Peers();
  await peers.start();
  host = await startHost(peers.env());
  app = await openApp(host);
});

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  peers?.stop();
});

afterEach(() => peers.openGate());

const ref = (nodeId: string) => ({ nodeId, portId: 'text' });
const stored = async () => (await invoke<{ document: Doc }>(host, 'canvas_workflow_get', { projectId })).document;
const firstRun = async () => (await stored()).runs?.[0];
const statusOf = async () => {
  const r = await firstRun();
  return r?.status === 'failed' ? `failed: ${r.error}` : r?.status;
};
/** Codex runs that drew for a prompt holding `text` (automatic naming left out). */
const generationsOf = (text: string) =>
  peers.codexPrompts().filter((p) => p.includes(text) && !p.includes('请据此给图片取一个')).length;

let projectId = '';

/** A project whose workflow is a text card feeding a generation card, opened with the workflow panel. */
async function board(page: Page, name: string, prompt: string): Promise<void> {
  const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name });
  projectId = made.project.id;
  const nodes = [
    wiredCard('t', 'text', {}, { textSource: 'text-t', prompt: '灯塔' }),
    wiredCard('g', 'generation', { text: [ref('t')] }, { prompt }),
  ].map((n, i) => ({ ...n, x: i * 380, y: 0 }));
  await invoke(host, 'canvas_workflow_save', {
    projectId,
    revision: 0,
    document: { schema_version: 1, nodes, runs: [] },
  });
  const back = page.getByTestId('canvas-back');
  if (await back.isVisible()) await back.click();
  await openCanvas(page, name);
  await page.getByTestId('workflow-toggle').click();
  await page.getByTestId('workflow-runs').getByRole('button', { name: '运行全部' }).click();
}

/** kill -9 of the back end, started again on the same folder; the page opens the project anew. */
async function crashAndReopen(page: Page, name: string): Promise<void> {
  host = await crashHost(host);
  await page.goto(`${host.url}#qvtoken=${host.token}`);
  await page.locator('[data-testid="library-screen"], [data-testid="canvas-screen"]').first().waitFor();
  if (!(await page.getByTestId('canvas-screen').isVisible())) await openCanvas(page, name);
  await page.getByTestId('workflow-toggle').click();
}

describe('a workflow run across a kill -9 of the back end', () => {
  it('sends a job the dead back end never received once, with the ids saved before it', async () => {
    const { page } = app;
    peers.codexSays(codexTurn(['画好了']));
    // The page's send of the job is held: the back end dies before it ever sees it.
    let held = false;
    await page.route('**/invoke/codex_create_image', () => {
      held = true;
    });
    await board(page, '重启：未送达', '未送达的夜景');
    await expect.poll(() => held, { timeout: 30_000 }).toBe(true);
    const before = await firstRun();
    expect(before?.steps.g.status).toBe('running');
    const saved = before!.steps.g.handle!;
    expect(saved.jobId).toBeTruthy();

    // Let go first, so that the reopened page's send goes through.
    await page.unroute('**/invoke/codex_create_image');
    await crashAndReopen(page, '重启：未送达');
    await expect.poll(statusOf, { timeout: 90_000 }).toBe('done');
    expect(generationsOf('未送达的夜景')).toBe(1);
    const after = await firstRun();
    expect(after!.steps.g.handle).toMatchObject({ jobId: saved.jobId, turnKey: saved.turnKey });
    await shoot(page, 'workflow-restart-resent');
  });

  it('never draws a job twice that the dead back end had started; 继续 runs it anew', async () => {
    const { page } = app;
    peers.codexSays(codexTurn(['画好了']));
    peers.closeGate();
    await board(page, '重启：进行中', '进行中的夜景');
    await expect.poll(async () => (await firstRun())?.steps.g.status, { timeout: 30_000 }).toBe('running');
    await expect.poll(() => generationsOf('进行中的夜景'), { timeout: 30_000 }).toBe(1);

    await crashAndReopen(page, '重启：进行中');
    // The back end's recovery fails a Codex job it can't resume; the run takes that up as it is.
    await expect.poll(statusOf, { timeout: 60_000 }).toBe('failed: app 重启中断，codex 会话不可恢复');
    expect(generationsOf('进行中的夜景')).toBe(1);
    const row = page.getByTestId('workflow-run-row').first();
    await expect.poll(() => row.getAttribute('data-status')).toBe('failed');
    await shoot(page, 'workflow-restart-failed');

    peers.openGate();
    await row.getByRole('button', { name: '继续' }).click();
    await expect.poll(statusOf, { timeout: 60_000 }).toBe('done');
    expect(generationsOf('进行中的夜景')).toBe(2);
  });
});
