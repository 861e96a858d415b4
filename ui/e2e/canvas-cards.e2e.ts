// How the canvas draws its cards, in Chromium against the real back end: a picture card shows the
// whole picture at its own proportions, and zoomed far out the cards draw less (no text, no
// buttons, no links; then plain boxes), drawing everything again once zoomed back in.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { assetCardHeight } from '../src/cards/layout';
import type { Asset, CanvasSnapshot, NewCanvasNode } from '../src/ipc/types';
import { invoke, shootBoth, useSession } from './harness';

const PROJECT = '卡片画法';
const PROJECT_ID = { id: '' };
const ids = { thread: 'cards-thread', prompt: 'cards-prompt', note: 'cards-note', link: 'cards-link' };

/** A real PNG of `w`×`h` made by ffmpeg. */
function picture(dir: string, w: number, h: number): string {
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `pattern-${w}x${h}.png`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${w}x${h}`, '-frames:v', '1', path]);
  return path;
}

// Each picture and the box its card is stored with: the one the back end writes for its
// proportions, and for the 16:10 one also a box of other proportions (an older card).
const SHAPES = [
  { w: 1600, h: 1000, box: 'fitted' },
  { w: 1600, h: 1000, box: '190x143' },
  { w: 900, h: 1600, box: 'fitted' },
  { w: 1000, h: 1000, box: 'fitted' },
] as const;

const session = useSession({
  seed: async (host) => {
    const dir = join(host.dir, 'shapes');
    const files = [...new Set(SHAPES.map((s) => picture(dir, s.w, s.h)))];
    const assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
    const bySize = (w: number, h: number) => assets.find((a) => a.width === w && a.height === h)!;
    const projectId = `cards-${Date.now()}`;
    PROJECT_ID.id = projectId;
    const base = { projectId, zIndex: 1, positionLocked: false };
    const nodes: NewCanvasNode[] = SHAPES.map((s, i) => {
      const a = bySize(s.w, s.h);
      return {
        ...base,
        id: `cards-picture-${i}`,
        threadId: null,
        kind: 'asset',
        assetId: a.id,
        role: 'reference',
        payloadJson: JSON.stringify({
          schema_version: 1,
          snapshot: { name: a.name, width: a.width, height: a.height },
          execution: null,
        }),
        x: 120 + i * 230,
        y: 140,
        width: 190,
        height: s.box === 'fitted' ? assetCardHeight(a.width, a.height) : 143,
      };
    });
    nodes.push(
      {
        ...base,
        id: ids.prompt,
        threadId: ids.thread,
        kind: 'prompt',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text: '湖边的灯塔', status: 'done' }),
        x: 400,
        y: 520,
        width: 260,
        height: 148,
      },
      {
        ...base,
        id: ids.note,
        threadId: null,
        kind: 'note',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text: '便签：先画构图' }),
        x: 720,
        y: 520,
        width: 240,
        height: 140,
      },
    );
    await invoke(host, 'project_canvas_materialize', {
      value: {
        projectId,
        name: PROJECT,
        workspacePath: '',
        workspaceKey: `blank:${projectId}`,
        kind: 'blank',
        titleSource: 'manual',
        draftJson: '{"schema_version":1}',
      },
      initialThreads: [{ id: ids.thread, projectId, title: '主线', origin: 'direct' }],
      initialNodes: nodes,
      initialView: null,
    });
    await invoke(host, 'project_canvas_edge_create', {
      value: {
        id: ids.link,
        projectId,
        threadId: ids.thread,
        fromNodeId: 'cards-picture-0',
        toNodeId: ids.prompt,
        kind: 'input',
        ordinal: 0,
      },
    });
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

const card = (page: Page, id: string) => page.locator(`[data-card-id="${id}"]`);
const zoom = (page: Page) =>
  page.locator('.react-flow__viewport').evaluate((v) => new DOMMatrixReadOnly(getComputedStyle(v).transform).a);

/** The zoom buttons step by 1.2; steps until the canvas is at a zoom `at` accepts. */
async function zoomUntil(page: Page, button: 'in' | 'out', at: (z: number) => boolean) {
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (let i = 0; i < 20 && !at(await zoom(page)); i++) {
    const before = await zoom(page);
    await page.locator(`.react-flow__controls-zoom${button}`).click();
    // The button may animate its step; the next one starts from where it ended.
    await expect
      .poll(async () => {
        const z = await zoom(page);
        await frames();
        return z !== before && z === (await zoom(page));
      })
      .toBe(true);
  }
  expect(at(await zoom(page))).toBe(true);
}

describe('canvas cards', () => {
  it('shows each picture whole, at its own proportions, as large as its card allows', async () => {
    const { page } = session;
    const imgs = page.locator('[data-testid="card-asset"] img');
    await expect
      .poll(() => imgs.evaluateAll((all) => all.filter((i) => (i as HTMLImageElement).naturalWidth > 0).length))
      .toBe(SHAPES.length);
    for (const [i, s] of SHAPES.entries()) {
      const what = `${s.w}x${s.h} in a ${s.box} card`;
      const c = card(page, `cards-picture-${i}`);
      const box = (await c.boundingBox())!;
      const img = (await c.locator('img').boundingBox())!;
      // The drawn picture has the picture's proportions: nothing of it is cut away.
      expect(img.width / img.height, what).toBeCloseTo(s.w / s.h, 1);
      // It spans the card one way (less the border), so padding or a caption row does not shrink it.
      const spans = Math.max(img.width / (box.width - 2), img.height / (box.height - 2));
      expect(spans, what).toBeGreaterThan(0.98);
      // The name is still there, over the picture.
      expect(await c.locator('.card-caption').innerText(), what).toMatch(/pattern-/);
    }
    await shootBoth(page, 'canvas-pictures-whole');
  });

  it('draws cards lighter when zoomed far out, and everything again when zoomed back in', async () => {
    const { page } = session;
    const prompt = card(page, ids.prompt);
    const levels = () =>
      page.locator('[data-card-id]').evaluateAll((all) => [...new Set(all.map((c) => c.getAttribute('data-detail')))]);
    const drawnLinks = () => page.locator('.react-flow__edge').count();
    await expect.poll(drawnLinks).toBe(1);
    expect(await levels()).toEqual([null]);
    expect(await prompt.locator('.card-text').innerText()).toBe('湖边的灯塔');

    // Table of zooms: what every card draws there.
    const cases = [
      { button: 'out', at: (z: number) => z < 0.3 && z >= 0.2, level: 'light', pictures: 4, links: 0 },
      { button: 'out', at: (z: number) => z < 0.2, level: 'box', pictures: 0, links: 0 },
    ] as const;
    for (const c of cases) {
      await zoomUntil(page, c.button, c.at);
      await expect.poll(levels).toEqual([c.level]);
      expect(await page.locator('[data-card-id] .card-menu-button').count(), c.level).toBe(0);
      expect(await page.locator('[data-card-id] :is(.card-text, .card-caption, textarea)').count(), c.level).toBe(0);
      expect(await page.locator('[data-testid="card-asset"] img').count(), c.level).toBe(c.pictures);
      expect(await drawnLinks(), c.level).toBe(c.links);
      await shootBoth(page, `canvas-zoomed-${c.level}`);
    }

    await zoomUntil(page, 'in', (z) => z > 0.9);
    await expect.poll(levels).toEqual([null]);
    expect(await prompt.locator('.card-text').innerText()).toBe('湖边的灯塔');
    expect(await page.locator('[data-card-id] .card-menu-button').count()).toBe(6);
    // The link is drawn again, from the picture's port to the prompt's.
    await expect.poll(drawnLinks).toBe(1);
    const ends = async () => {
      const from = (await card(page, 'cards-picture-0').locator('.react-flow__handle.source').boundingBox())!;
      const to = (await prompt.locator('.react-flow__handle.target').boundingBox())!;
      const path = page.locator('.react-flow__edge path').first();
      const d = (await path.getAttribute('d')) ?? '';
      const [x0, y0] = d.match(/-?\d+(\.\d+)?/g)!.map(Number);
      const t = await page
        .locator('.react-flow__viewport')
        .evaluate((v) => new DOMMatrixReadOnly(getComputedStyle(v).transform));
      const pane = (await page.locator('.react-flow__pane').boundingBox())!;
      // The path starts at the outer side of the picture's port, in screen terms.
      return [
        Math.round(pane.x + t.e + x0 * t.a - (from.x + from.width)),
        Math.round(pane.y + t.f + y0 * t.d - (from.y + from.height / 2)),
        to.width > 0 ? 0 : 1000,
      ] as const;
    };
    // Off by no more than a pixel or two, and the prompt's port is drawn.
    for (const off of await ends()) expect(Math.abs(off)).toBeLessThanOrEqual(2);
    expect(session.app.errors).toEqual([]);
  });

  it('marks a picture card whose original file has gone, keeping its thumbnail', async () => {
    const { page } = session;
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId: PROJECT_ID.id });
    const assetId = snap.nodes.find((n) => n.id === 'cards-picture-3')!.assetId!;
    const [asset] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: [assetId] });
    expect(await page.getByTestId('card-file-gone').count()).toBe(0);
    rmSync(asset.store_path!);
    // Opened again, the canvas reads its records afresh.
    await page.getByTestId('canvas-back').click();
    await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
    const gone = card(page, 'cards-picture-3');
    await expect.poll(() => gone.getByTestId('card-file-gone').count()).toBe(1);
    expect(await gone.getByTestId('card-file-gone').innerText()).toBe('原文件缺失');
    expect(await page.getByTestId('card-file-gone').count()).toBe(1);
    await expect
      .poll(() => gone.locator('img').evaluate((i) => (i as HTMLImageElement).naturalWidth))
      .toBeGreaterThan(0);
    await shootBoth(page, 'canvas-file-gone');
    expect(session.app.errors).toEqual([]);
  });
});
