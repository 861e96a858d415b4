// Workflow runs driven by the page, in Chromium against the real back end with the fake Codex CLI:
// text → generation → describe → a note cell; a reload in the middle of a job that is then taken
// up and not sent again; stop and continue; a loop over three rows from the second; triggers from a
// card and from a canvas picture; two runs side by side and a start refused because it overlaps
// one of them.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import type { CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { codexTurn, openCanvas, Peers, reloadCanvas } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { cardsUnder, inside, shownRect, shownViewport } from './view';
import { laidOut, openWorkflow, runAll, storedWorkflow } from './workflowBoard';
import { ulid } from '../src/common/ids';
import { wiredCard } from '../src/workflow/runner/testDocs';

let peers: Peers;
const session = useSession({
  peers: async () => {
    peers = new Peers();
    await peers.start();
    return { env: peers.env(), stop: () => peers.stop() };
  },
});

afterEach(() => peers.openGate());

type Node = Record<string, unknown>;
type Run = {
  id: string;
  status: string;
  order: string[];
  steps: Record<string, { status: string; handle?: Record<string, unknown> }>;
  loop?: {
    index: number;
    startIndex?: number;
    completed: { outputs: Record<string, Record<string, { text?: string }>> }[];
  };
};
type Doc = { nodes: Node[]; runs?: Run[] };

const card = (id: string, kind: string, inputs: Record<string, unknown[]> = {}, extra: Node = {}): Node =>
  wiredCard(id, kind, inputs, extra);
const ref = (nodeId: string, portId = 'text') => ({ nodeId, portId });

const noteCell = (id: string, text = '') => ({
  id,
  text,
  bold: false,
  italic: false,
  align: 'left',
  image_refs: [],
  content_type: 'text',
});

const stored = (projectId: string) => storedWorkflow<Doc>(session, projectId);
const runs = async (projectId: string) => (await stored(projectId)).runs ?? [];
/** A run's status, with its failure when it failed, so a failing test says why. */
const statusOf = async (projectId: string, i = 0) => {
  const r = (await runs(projectId))[i] as (Run & { error?: string }) | undefined;
  return r?.status === 'failed' ? `failed: ${r.error}` : r?.status;
};
const nodeOf = async (projectId: string, id: string) => (await stored(projectId)).nodes.find((n) => n.id === id)!;
const wfCard = (page: Page, id: string) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${id}"]`);
/** Codex runs that drew for a prompt holding `text` (automatic naming and captions left out). */
const generationsOf = (text: string) =>
  peers.codexPrompts().filter((p) => p.includes(text) && !p.includes('请据此给图片取一个')).length;

/** A new project whose workflow holds `nodes` (and whose canvas holds `notes`), opened with the workflow panel. */
async function board(name: string, nodes: Node[], notes: { id: string; cells: unknown[][] }[] = []): Promise<string> {
  const made = await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name });
  const projectId = made.project.id;
  for (const [i, n] of notes.entries())
    await invoke(session.host, 'project_canvas_node_create', {
      value: {
        id: n.id,
        projectId,
        threadId: null,
        kind: 'note',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text: '', note_type: 'text', cells: n.cells }),
        x: 780 + i * 300,
        y: 0,
        width: 260,
        height: 160,
        zIndex: 1,
        positionLocked: false,
      },
    });
  await openWorkflow(session, projectId, name, nodes);
  return projectId;
}

describe('workflow runs', () => {
  it('runs text → generation → describe → a note cell', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['一只水彩猫坐在窗台上']));
    const projectId = await board(
      '运行：混合',
      [
        card('t', 'text', {}, { textSource: 'text-t', prompt: '一只猫' }),
        card('g', 'generation', { text: [ref('t')] }, { prompt: '水彩' }),
        card('d', 'instruction', { image: [ref('g', 'image')] }),
        card('w', 'text', { text: [ref('d')] }, { textTarget: { nodeId: 'note-1', cellId: 'c1' } }),
      ],
      [{ id: 'note-1', cells: [[noteCell('c1')]] }],
    );
    await runAll(page);
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    const g = await nodeOf(projectId, 'g');
    const out = (g.outputs as { image: { nodeIds: string[]; assetIds: string[] } }).image;
    expect(out.nodeIds).toHaveLength(1);
    expect(out.nodeIds[0]).toMatch(/^gen-output:/);
    expect((g.sessionNodeIds as string[])[0]).toMatch(/^gen-prompt:.*:0$/);
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
    const note = snap.nodes.find((n) => n.id === 'note-1')!;
    const cell = (JSON.parse(note.payloadJson) as { cells: { text: string }[][] }).cells[0][0];
    expect(cell.text).toContain('水彩猫');
    expect(generationsOf('水彩')).toBe(1);
    await expect
      .poll(() => wfCard(page, 'w').getByTestId('workflow-step-status').getAttribute('data-status'))
      .toBe('done');
    await shoot(page, 'workflow-runs-mixed');
  });

  it("says how many of a run's results landed out of view, and shows them on request", async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['画好了']));
    const projectId = await board('运行：结果在视图外', [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '帆船' }),
      card('g', 'generation', { text: [ref('t')] }, { prompt: '海上' }),
    ]);
    const made = async () =>
      (await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId })).nodes.filter(
        (n) => n.hiddenAt === null,
      );
    const seen = async () => {
      const view = await shownRect(page);
      return (await made()).filter((n) => inside(view, n)).length;
    };
    expect(await made()).toEqual([]);
    const before = await shownViewport(page);
    await runAll(page);
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    // The generation card's results go to its right, behind the workflow panel.
    const away = page.getByTestId('results-away');
    await expect.poll(async () => (await made()).length).toBeGreaterThan(0);
    const total = (await made()).length;
    await expect
      .poll(() => away.innerText().catch(() => ''))
      .toMatch(new RegExp(`^${total - (await seen())} 个新结果在视图外`));
    expect(await seen()).toBeLessThan(total);
    // The view stayed where the person left it.
    expect(await shownViewport(page)).toEqual(before);
    // The note hides no card, in a small window and a large one, and counts only what the window
    // leaves out.
    const count = () => away.innerText().then((t) => Number(t.split(' ')[0]));
    for (const [width, height] of [
      [1280, 800],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height });
      await expect.poll(async () => (await count()) === total - (await seen())).toBe(true);
      await expect.poll(() => cardsUnder(page, '[data-testid="results-away"]')).toEqual([]);
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        await shoot(page, `workflow-results-away-${width}x${height}-${theme}`);
      }
      await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    }
    await away.getByRole('button', { name: '查看' }).click();
    await expect.poll(seen).toBe(total);
    expect(await away.count()).toBe(0);
    await page.setViewportSize({ width: 1360, height: 860 });
  });

  it('takes a job up after a reload without sending it again', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['画好了']));
    const name = '运行：重新载入';
    const projectId = await board(name, [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '灯塔' }),
      card('g', 'generation', { text: [ref('t')] }, { prompt: '夜景' }),
    ]);
    peers.closeGate();
    await runAll(page);
    await expect.poll(async () => (await runs(projectId))[0]?.steps.g?.status, { timeout: 30_000 }).toBe('running');
    await expect.poll(() => generationsOf('夜景'), { timeout: 30_000 }).toBe(1);
    await reloadCanvas(page, name);
    peers.openGate();
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    expect(generationsOf('夜景')).toBe(1);
    const g = await nodeOf(projectId, 'g');
    expect((g.outputs as { image: { nodeIds: string[] } }).image.nodeIds).toHaveLength(1);
  });

  it('stops a run, then continues it from the unfinished card', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['好了']));
    const projectId = await board('运行：停止', [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '森林' }),
      card('g', 'generation', { text: [ref('t')] }, { prompt: '清晨' }),
    ]);
    peers.closeGate();
    await runAll(page);
    await expect.poll(async () => (await runs(projectId))[0]?.steps.g?.status, { timeout: 30_000 }).toBe('running');
    const row = page.getByTestId('workflow-run-row').first();
    await row.getByRole('button', { name: '停止' }).click();
    await expect.poll(async () => (await runs(projectId))[0]?.status).toBe('stopped');
    const [stopped] = await runs(projectId);
    expect(stopped.steps).toMatchObject({ t: { status: 'done' }, g: { status: 'cancelled' } });
    await expect.poll(() => row.getAttribute('data-status')).toBe('stopped');
    await shoot(page, 'workflow-runs-stopped');
    peers.openGate();
    await row.getByRole('button', { name: '继续' }).click();
    await expect.poll(() => statusOf(projectId), { timeout: 60_000 }).toBe('done');
    // The continued card ran with a new job; the stopped one's late end changed nothing.
    const [done] = await runs(projectId);
    expect(done.steps.g.handle?.jobId).not.toBe(stopped.steps.g.handle?.jobId);
  });

  it('loops over three rows from the second', async () => {
    const { page } = session;
    const projectId = await board('运行：循环', [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '一\n二\n三' }),
      card('l', 'loop', { text: [ref('t')] }, { loopMode: 'rows', loopStartItem: 2 }),
      card('b', 'instruction', { text: [ref('l')] }, { action: 'reuse' }),
    ]);
    await runAll(page);
    await expect.poll(() => statusOf(projectId), { timeout: 30_000 }).toBe('done');
    const [r] = await runs(projectId);
    expect(r.loop).toMatchObject({ index: 2, startIndex: 1 });
    expect(r.loop!.completed.map((c) => c.outputs.b.text.text)).toEqual(['二', '三']);
    await expect.poll(() => page.getByTestId('workflow-run-row').first().innerText()).toContain('第 3/3 项');
    await shoot(page, 'workflow-runs-loop');
  });

  it('fires a trigger once for a new completion, running the cards behind its signal', async () => {
    const projectId = await board('运行：触发', [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '信号' }),
      card('a', 'instruction', { text: [ref('t')] }, { action: 'reuse' }),
      card('T', 'trigger', { completion: [ref('a')] }, { triggerCount: 0, completionSeen: [] }),
      card('b', 'instruction', { signal: [{ nodeId: 'T', portId: 'signal' }] }, { action: 'reuse' }),
    ]);
    await runAll(session.page);
    await expect
      .poll(async () => (await runs(projectId)).map((r) => [r.order, r.status]), { timeout: 30_000 })
      .toEqual([
        [['t', 'a'], 'done'],
        [['b'], 'done'],
      ]);
    const T = await nodeOf(projectId, 'T');
    expect(T.triggerCount).toBe(1);
    expect(T.completionSeen).toHaveLength(1);
  });

  it('fires a trigger wired from a canvas node once per new picture the node gets', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['好']));
    const name = '运行：画布触发';
    const { project } = await invoke<ProjectImportResult>(session.host, 'create_blank_project', { name });
    const projectId = project.id;
    const thread = await invoke<{ id: string }>(session.host, 'project_thread_create', {
      value: { id: crypto.randomUUID(), projectId, title: '画布', origin: 'direct' },
    });
    // Generations on the canvas: each prompt card gets its picture once its job ends.
    const draw = (prompt: string, job: { jobId: string; turnKey: string }) =>
      invoke(session.host, 'codex_create_image', {
        prompt,
        referenceImages: [],
        projectId,
        threadId: thread.id,
        ...job,
      });
    const first = { jobId: ulid(), turnKey: ulid() };
    const second = { jobId: ulid(), turnKey: ulid() };
    const promptOf = (j: typeof first) => `gen-prompt:${j.jobId}:${j.turnKey}:0`;
    const watching = (canvasNodeId: string) => ({ completion: [{ canvasNodeId, cellId: 'image' }] });
    const behind = (trigger: string) => ({ signal: [{ nodeId: trigger, portId: 'signal' }] });
    const canvasHas = async (id: string) =>
      (await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId })).nodes.some((n) => n.id === id);
    peers.closeGate();
    // The command answers when its job ends: the gate holds it until the page is watching.
    const drawing = draw('画布上的山', first);
    await expect.poll(() => canvasHas(promptOf(first)), { timeout: 30_000 }).toBe(true);
    await invoke(session.host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: {
        schema_version: 1,
        nodes: laidOut([
          card('T', 'trigger', watching(promptOf(first)), { triggerCount: 0 }),
          card('b', 'instruction', behind('T'), { action: 'reuse' }),
          // Watches a prompt card that is not on the canvas yet.
          card('U', 'trigger', watching(promptOf(second)), { triggerCount: 0 }),
          card('c', 'instruction', behind('U'), { action: 'reuse' }),
        ]),
        runs: [],
      },
    });
    const back = page.getByTestId('canvas-back');
    if (await back.isVisible()) await back.click();
    await openCanvas(page, name);
    await page.getByTestId('workflow-toggle').click();
    await wfCard(page, 'b').waitFor();
    expect(await runs(projectId)).toEqual([]);

    peers.openGate();
    await drawing;
    const orders = async () => (await runs(projectId)).map((r) => [r.order, r.status]);
    await expect.poll(orders, { timeout: 60_000 }).toEqual([[['b'], 'done']]);
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
    const made = snap.edges.find((e) => e.fromNodeId === promptOf(first) && e.kind === 'produced');
    const picture = snap.nodes.find((n) => n.id === made?.toNodeId)?.assetId;
    expect(picture).toBeTruthy();
    expect(await nodeOf(projectId, 'T')).toMatchObject({
      triggerCount: 1,
      completionSeen: [`canvas:${promptOf(first)}:${picture}`],
    });
    expect(((await runs(projectId))[0] as Run & { threadId: string }).threadId).toBe(thread.id);

    // The second picture fires only the trigger watching its card, not the first one again.
    await draw('别处的河', second);
    await expect.poll(orders, { timeout: 60_000 }).toEqual([
      [['b'], 'done'],
      [['c'], 'done'],
    ]);
    expect(await nodeOf(projectId, 'T')).toMatchObject({ triggerCount: 1 });
    expect(await nodeOf(projectId, 'U')).toMatchObject({ triggerCount: 1 });
    await shoot(page, 'workflow-runs-canvas-trigger');
  });

  it('runs disjoint cards side by side and refuses a start that overlaps a run', async () => {
    const { page } = session;
    peers.codexSays(codexTurn(['好']));
    const projectId = await board('运行：并行', [
      card('t', 'text', {}, { textSource: 'text-t', prompt: '山' }),
      card('g', 'generation', { text: [ref('t')] }, { prompt: '甲' }),
      card('x', 'generation', {}, { prompt: '乙' }),
    ]);
    peers.closeGate();
    await wfCard(page, 'g').getByRole('button', { name: '运行此卡' }).click();
    await expect.poll(async () => (await runs(projectId)).length).toBe(1);
    await wfCard(page, 'x').getByRole('button', { name: '运行此卡' }).click();
    await expect.poll(async () => (await runs(projectId)).map((r) => r.status)).toEqual(['running', 'running']);
    await wfCard(page, 't').getByRole('button', { name: '从此运行' }).click();
    await expect.poll(() => page.getByTestId('workflow-run-notice').innerText()).toContain('工作流的第 1 次运行');
    expect(await runs(projectId)).toHaveLength(2);
    await shoot(page, 'workflow-runs-parallel');
    peers.openGate();
    await expect
      .poll(async () => (await runs(projectId)).map((r) => r.status), { timeout: 60_000 })
      .toEqual(['done', 'done']);
  });
});
