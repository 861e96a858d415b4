// A large canvas seeded through the back end's own commands, and the figures taken while a person
// would open, pan and zoom it.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import type { Asset, NewCanvasNode } from '../src/ipc/types';
import { invoke, type Host } from './harness';
import { copyPictures, PICTURES } from './pictures';

export const AGENT_PAYLOAD = JSON.stringify({
  schema_version: 1,
  run_id: 'run',
  conversation_id: 'conv',
  skill_id: 'layout',
  status: 'running',
  agent_runtime: 'cloud',
  current_step: '排版',
  progress: 40,
  budget_credits: 100,
  actual_credits: 12,
  visual_profile: null,
  events: [{ seq: 1, event_type: 'plan', step: null, progress: null, summary: '规划版式' }],
  approvals: [],
  clarifications: [],
  artifacts: [],
});

/** Mix of a 2,000-card canvas, scaled to `total` cards laid out in rows of `columns`. */
export async function seedCanvas(host: Host, name: string, total: number, links = true, columns = 60): Promise<string> {
  const pictures = await invoke<Asset[]>(host, 'import_files', {
    sources: copyPictures(join(host.dir, `pictures-${name}`), PICTURES.slice(0, 20)),
    projectId: null,
  });
  const projectId = `big-${total}-${Date.now()}`;
  // Ids are unique across projects: each carries its project's.
  const id = (what: string) => `${projectId}-${what}`;
  const thread = id('thread');
  const counts = { asset: total / 2, prompt: (total * 3) / 10, note: (total * 3) / 20, agent: total / 20 };
  const nodes: NewCanvasNode[] = [];
  const add = (
    n: Pick<NewCanvasNode, 'id' | 'threadId' | 'kind' | 'assetId' | 'role' | 'payloadJson' | 'width' | 'height'>,
  ) => {
    const i = nodes.length;
    nodes.push({
      ...n,
      projectId,
      x: (i % columns) * 320,
      y: Math.floor(i / columns) * 260,
      zIndex: i,
      positionLocked: false,
    });
  };
  for (let k = 0; k < counts.asset; k++)
    add({
      id: id(`asset-${k}`),
      threadId: null,
      kind: 'asset',
      assetId: pictures[k % pictures.length].id,
      role: 'reference',
      payloadJson: JSON.stringify({
        schema_version: 1,
        snapshot: { name: `图 ${k}`, width: 640, height: 480 },
        execution: null,
      }),
      width: 190,
      height: 143,
    });
  const plain = { assetId: null, role: null } as const;
  for (let k = 0; k < counts.prompt; k++) {
    const payload = { schema_version: 1, text: `第 ${k} 个提示词：雪山、湖泊、晨光`, status: k % 3 ? 'done' : null };
    add({
      id: id(`prompt-${k}`),
      threadId: thread,
      kind: 'prompt',
      ...plain,
      payloadJson: JSON.stringify(payload),
      width: 260,
      height: 148,
    });
  }
  for (let k = 0; k < counts.note; k++) {
    const payload = JSON.stringify({ schema_version: 1, text: `便签 ${k}` });
    add({ id: id(`note-${k}`), threadId: null, kind: 'note', ...plain, payloadJson: payload, width: 240, height: 140 });
  }
  for (let k = 0; k < counts.agent; k++)
    add({
      id: id(`agent-${k}`),
      threadId: thread,
      kind: 'agent_group',
      ...plain,
      payloadJson: AGENT_PAYLOAD,
      width: 286,
      height: 184,
    });
  await invoke(host, 'project_canvas_materialize', {
    value: {
      projectId,
      name,
      workspacePath: '',
      workspaceKey: `blank:${projectId}`,
      kind: 'blank',
      titleSource: 'manual',
      draftJson: '{"schema_version":1}',
    },
    initialThreads: [{ id: thread, projectId, title: '主线', origin: 'direct' }],
    initialNodes: nodes,
    initialView: null,
  });
  // As many links as cards: every picture feeds two prompts.
  const edges = [];
  for (let k = 0; k < counts.asset; k++)
    for (const j of [k % counts.prompt, (k * 7 + 1) % counts.prompt])
      edges.push({
        id: id(`edge-${k}-${j}`),
        projectId,
        threadId: thread,
        fromNodeId: id(`asset-${k}`),
        toNodeId: id(`prompt-${j}`),
        kind: 'input',
        ordinal: 0,
      });
  const unique = [...new Map(edges.map((e) => [e.id, e])).values()];
  for (let k = 0; links && k < unique.length; k += 25)
    await Promise.all(unique.slice(k, k + 25).map((value) => invoke(host, 'project_canvas_edge_create', { value })));
  // Groups of four pictures each.
  const groups = total / 40;
  for (let g = 0; g < groups; g++) {
    const members = [0, 1, 2, 3].map((m) => id(`asset-${g * 4 + m}`));
    const first = nodes.find((n) => n.id === members[0])!;
    await invoke(host, 'project_canvas_group_create', {
      value: {
        id: id(`group-${g}`),
        projectId,
        name: `分组 ${g}`,
        role: 'candidate',
        x: first.x - 20,
        y: first.y - 40,
        width: 1300,
        height: 220,
        zIndex: g,
      },
      nodeIds: members,
    });
  }
  return projectId;
}

function stats(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  return { frames: sorted.length, median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] ?? 0 };
}

async function recordFrames(page: Page, during: () => Promise<void>) {
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop: boolean };
    w.__frames = [];
    w.__stop = false;
    let last = performance.now();
    const tick = (t: number) => {
      w.__frames.push(t - last);
      last = t;
      if (!w.__stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await during();
  const frames = await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop: boolean };
    w.__stop = true;
    return w.__frames.slice(1);
  });
  return stats(frames);
}

export interface CanvasFigures {
  cards: number;
  openMs: number;
  pan: ReturnType<typeof stats>;
  zoom: ReturnType<typeof stats>;
  heapMb: number;
}

/** Opens the project from the list; resolves once the cards in view are drawn and painted, with the time taken. */
export async function openBigCanvas(page: Page, name: string): Promise<number> {
  await page.getByTestId('tab-projects').click();
  const row = page.getByTestId('project-row').filter({ hasText: name });
  await row.waitFor();
  const start = Date.now();
  await row.getByRole('button', { name: '打开' }).click();
  await page.getByTestId('card-asset').first().waitFor();
  // Interactive: the cards are drawn and the page has painted a frame after them.
  await nextFrames(page);
  return Date.now() - start;
}

const nextFrames = (page: Page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Opens the project from the list and measures: until the cards in view are drawn, a 3 s pan, a zoom sweep, the heap. */
export async function measureCanvas(page: Page, name: string, cards: number): Promise<CanvasFigures> {
  const openMs = await openBigCanvas(page, name);
  const pane = (await page.locator('.react-flow__pane').boundingBox())!;
  const cx = pane.x + pane.width / 2;
  const cy = pane.y + pane.height / 2;
  const pan = await recordFrames(page, async () => {
    await page.mouse.move(cx + 300, cy + 200);
    await page.mouse.down();
    const t0 = Date.now();
    for (let s = 0; Date.now() - t0 < 3000; s++) {
      const f = (Date.now() - t0) / 3000;
      await page.mouse.move(cx + 300 - 600 * f, cy + 200 - 400 * f);
    }
    await page.mouse.up();
  });
  const zoom = await recordFrames(page, async () => {
    await page.mouse.move(cx, cy);
    for (let s = 0; s < 20; s++) await page.mouse.wheel(0, 120);
    for (let s = 0; s < 40; s++) await page.mouse.wheel(0, -120);
  });
  const heapMb = await page.evaluate(
    () => ((performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0) / 1048576,
  );
  return { cards, openMs, pan, zoom, heapMb };
}

export function describeFigures(f: CanvasFigures): string {
  const ms = (v: number) => v.toFixed(1);
  return (
    `${f.cards} cards: open ${f.openMs} ms; pan frames median ${ms(f.pan.median)} ms, p95 ${ms(f.pan.p95)} ms ` +
    `(${f.pan.frames} frames); zoom frames median ${ms(f.zoom.median)} ms, p95 ${ms(f.zoom.p95)} ms; heap ${f.heapMb.toFixed(0)} MB`
  );
}

export interface WheelZoomFigures {
  cards: number;
  frames: ReturnType<typeof stats>;
}

/**
 * Opens the project and zooms it with the wheel as a person would: one notch a frame, out from
 * 1:1 to the whole board and back in, the pointer in the middle. The frames of both sweeps count.
 */
export async function measureWheelZoom(page: Page, name: string, cards: number): Promise<WheelZoomFigures> {
  await openBigCanvas(page, name);
  const pane = (await page.locator('.react-flow__pane').boundingBox())!;
  await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
  const frames = await recordFrames(page, async () => {
    for (const dy of [120, -120])
      for (let s = 0; s < 16; s++) {
        await page.mouse.wheel(0, dy);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      }
  });
  return { cards, frames };
}

export function describeWheelZoom(f: WheelZoomFigures): string {
  const ms = (v: number) => v.toFixed(1);
  return (
    `${f.cards} cards, wheel zoom out and in: frames p50 ${ms(f.frames.median)} ms, p95 ${ms(f.frames.p95)} ms, ` +
    `max ${ms(f.frames.max)} ms (${f.frames.frames} frames)`
  );
}
