// The 2,000-card canvas (pictures with thumbnails, prompts, notes, Agent cards, as many links,
// groups) seeded through commands, opened from the list and panned and zoomed. Its figures are
// printed, not asserted.
import { expect, it } from 'vitest';
import type { CanvasSnapshot } from '../src/ipc/types';
import { describeFigures, measureCanvas, seedCanvas } from './bigCanvas';
import { invoke, shoot, useSession } from './harness';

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
