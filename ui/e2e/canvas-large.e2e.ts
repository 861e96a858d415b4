// The 2,000-card canvas (pictures with thumbnails, prompts, notes, Agent cards, as many links,
// groups) seeded through commands, opened from the list and panned and zoomed. Its figures are
// printed, not asserted.
import { expect, it } from 'vitest';
import type { CanvasSnapshot } from '../src/ipc/types';
import { describeFigures, measureCanvas, seedCanvas } from './bigCanvas';
import { invoke, shoot, useSession } from './harness';
import { inside, shownRect } from './view';

const session = useSession();

it('opens, pans and zooms a canvas of 2,000 cards', async () => {
  const projectId = await seedCanvas(session.host, '大画布', 2000);
  const s = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
  expect([s.nodes.length, s.edges.length, s.groups.length]).toEqual([2000, 2000, 50]);
  const figures = await measureCanvas(session.page, '大画布', 2000);
  console.log(`canvas figures: ${describeFigures(figures)}`);
  // Only the cards in view are in the page.
  expect(await session.page.locator('.react-flow__node').count()).toBeLessThan(400);
  for (let s = 0; s < 30; s++) await session.page.mouse.wheel(0, 120);
  await shoot(session.page, 'canvas-2000');
  expect(session.app.errors).toEqual([]);
});

it('fits a canvas of 500 cards that were never drawn, from the button and from Shift+1', async () => {
  const { page } = session;
  const projectId = await seedCanvas(session.host, '五百张', 500, false, 20);
  const s = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
  const all = [...s.nodes, ...s.groups];
  await page.getByTestId('canvas-back').click();
  await page.getByTestId('project-row').filter({ hasText: '五百张' }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();
  const outside = async () => {
    const seen = await shownRect(page);
    return all.filter((r) => !inside(seen, r)).length;
  };
  // Opened at the origin: most cards lie outside the view and were never drawn.
  expect(await outside()).toBeGreaterThan(400);
  await page.getByTestId('fit-all').click();
  await expect.poll(outside).toBe(0);
  await shoot(page, 'canvas-500-fit');

  const pane = (await page.locator('.react-flow__pane').boundingBox())!;
  await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -240);
  await expect.poll(outside).toBeGreaterThan(0);
  await page.keyboard.press('Shift+1');
  await expect.poll(outside).toBe(0);
  expect(session.app.errors).toEqual([]);
});
