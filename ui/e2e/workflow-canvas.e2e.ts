// Workflow cards as canvas citizens, in Chromium against the real back end: a canvas holding only
// workflow cards far from the view is shown whole by ⤢, Ctrl+A selects them, the cards carry
// names, and a loop card's items, start item and body are set on the card itself.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { card as docCard } from '../src/workflow/runner/testDocs';
import { openCanvas } from './generationPeers';
import { invoke, shootBoth, useSession } from './harness';
import { inside, shownRect } from './view';

let projectId: string;

type Node = Record<string, unknown>;
const card = (id: string, kind: string, x: number, y: number, extra: Node = {}): Node =>
  docCard(id, kind, { x, y, ...extra });
const stored = async () =>
  (await invoke<{ document: { nodes: Node[] } }>(session.host, 'canvas_workflow_get', { projectId })).document.nodes;

const session = useSession({
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '只有工作流' });
    projectId = made.project.id;
    // Far from where the canvas opens, and no canvas card at all.
    await invoke(host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: {
        schema_version: 1,
        nodes: [
          card('loop-card', 'loop', 6000, 4000, { inputs: { image: [], signal: [] } }),
          card('gen-a', 'generation', 6400, 4000),
          card('gen-b', 'generation', 6800, 4000),
        ],
        runs: [],
      },
    });
  },
  ready: async (page) => openCanvas(page, '只有工作流'),
});

/** The workflow cards not drawn whole inside the surface with a margin, clear of the side panels. */
const cardsNotClear = (page: Page) =>
  page.evaluate(() => {
    const margin = 8;
    const pane = document.querySelector('.react-flow__pane')!.getBoundingClientRect();
    const panels = Array.from(document.querySelectorAll('.canvas-left, .canvas-side'), (p) =>
      p.getBoundingClientRect(),
    );
    return Array.from(document.querySelectorAll<HTMLElement>('[data-testid="workflow-card"]'))
      .filter((c) => {
        const r = c.getBoundingClientRect();
        const under = panels.some((p) => r.left < p.right && p.left < r.right && r.top < p.bottom && p.top < r.bottom);
        return (
          under ||
          r.left < pane.left + margin ||
          r.right > pane.right - margin ||
          r.top < pane.top + margin ||
          r.bottom > pane.bottom - margin
        );
      })
      .map((c) => c.dataset.workflowId);
  });

const wfCard = (page: Page, id: string) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${id}"]`);

describe('workflow cards on the canvas', () => {
  it('are shown whole by fit view and selected by Ctrl+A', async () => {
    const { page } = session;
    expect(inside(await shownRect(page), { x: 6000, y: 4000, width: 1144, height: 400 })).toBe(false);
    await page.getByTestId('fit-all').click();
    await expect
      .poll(async () => inside(await shownRect(page), { x: 6000, y: 4000, width: 1144, height: 400 }))
      .toBe(true);
    await wfCard(page, 'gen-b').waitFor();

    await page.locator('.react-flow__pane').click({ position: { x: 10, y: 10 } });
    await page.keyboard.press('Control+a');
    await expect.poll(() => page.locator('.react-flow__node.selected [data-testid="workflow-card"]').count()).toBe(3);
    await page.keyboard.press('Escape');
  });

  it('names each card for a person and sets a loop on the card', async () => {
    const { page } = session;
    const names = await page.getByTestId('workflow-card-name').allInnerTexts();
    expect(names).toEqual(['循环 1', '生成 1', '生成 2']);
    const loop = wfCard(page, 'loop-card');
    await loop.getByRole('combobox', { name: '循环项' }).selectOption('rows');
    await expect.poll(async () => (await stored())[0]).toMatchObject({ loopMode: 'rows', inputs: { signal: [] } });
    await loop.getByRole('spinbutton', { name: '从第几项开始' }).fill('2');
    await loop.getByRole('spinbutton', { name: '从第几项开始' }).press('Enter');
    await expect.poll(async () => (await stored())[0].loopStartItem).toBe(2);

    // 生成 1 joins the body; 生成 2, wired after it, runs per item too.
    await loop.getByRole('combobox', { name: '加入循环' }).selectOption({ label: '生成 1' });
    await expect
      .poll(async () => (await stored())[1].inputs)
      .toEqual({ text: [{ nodeId: 'loop-card', portId: 'text' }] });
    await loop.getByRole('combobox', { name: '加入循环' }).selectOption({ label: '生成 2' });
    await expect.poll(() => loop.getByTestId('workflow-loop-card').allTextContents()).toEqual(['生成 1×', '生成 2×']);
    await loop.getByRole('button', { name: '移出循环：生成 2' }).click();
    await expect.poll(async () => (await stored())[2].inputs).toEqual({ text: [] });
    await expect.poll(() => loop.getByTestId('workflow-loop-card').allTextContents()).toEqual(['生成 1×']);
    // After ⤢ every card lies whole between the side panels, with room around, in a small window
    // and a large one.
    for (const [width, height] of [
      [1280, 800],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height });
      await page.getByTestId('fit-all').click();
      await expect.poll(() => cardsNotClear(page)).toEqual([]);
    }
    await page.setViewportSize({ width: 1360, height: 860 });
    await shootBoth(page, 'workflow-loop-card', () => page.getByTestId('fit-all').click());
    expect(session.app.errors).toEqual([]);
  });
});
