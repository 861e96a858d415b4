// The workflow document on the canvas surface, in Chromium against the real back end: pictures
// imported into the project from the canvas, workflow cards added and moved, a wire dragged from
// port to port, a text card wired into a note cell, a picture dropped on an image port, and every
// change stored whole. Then a picture's card shown on its canvas from the library screen.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page, Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, CanvasNode, CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

let projectId: string;

type Doc = { nodes: Record<string, unknown>[] };
const stored = () => invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId });
const snapshot = () => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });

const session = useSession({
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '工作流画板' });
    projectId = made.project.id;
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page
      .getByTestId('project-row')
      .filter({ hasText: '工作流画板' })
      .getByRole('button', { name: '打开' })
      .click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

async function dragBy(page: Page, handle: Locator, dx: number, dy: number) {
  const box = (await handle.boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

async function wire(page: Page, from: Locator, to: Locator) {
  const a = (await from.boundingBox())!;
  const b = (await to.boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

async function dropPicture(page: Page, tile: Locator, on: Locator) {
  const box = (await on.boundingBox())!;
  const dt = await page.evaluateHandle(() => new DataTransfer());
  await tile.dispatchEvent('dragstart', { dataTransfer: dt });
  const at = { clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 };
  await on.dispatchEvent('dragover', { dataTransfer: dt, ...at });
  await on.dispatchEvent('drop', { dataTransfer: dt, ...at });
}

const wfCard = (page: Page, id: string) => page.locator(`[data-testid="workflow-card"][data-workflow-id="${id}"]`);
const port = (card: Locator, kind: 'source' | 'target', id: string) =>
  card.locator(`.react-flow__handle.${kind}[data-handleid="${id}"]`);

describe('workflow board', () => {
  it('imports pictures into the project from the canvas', async () => {
    const { page } = session;
    const files = copyPictures(join(session.host.dir, 'incoming'), PICTURES.slice(0, 2));
    await queueDialog(session.host, files);
    await page.getByTestId('project-import-files').click();
    await expect.poll(() => page.getByTestId('library-tile').count()).toBe(2);
    const members = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 50,
      offset: 0,
    });
    expect(members).toHaveLength(2);
  });

  it('imports a folder into the project a batch at a time, with a count and a report', async () => {
    const { page } = session;
    const panel = page.getByTestId('canvas-library');
    const hash = (p: string) => createHash('sha256').update(readFileSync(p)).digest('hex');
    const had = new Set(PICTURES.slice(0, 2).map(hash));
    const taken = PICTURES.slice(0, 12);
    const fresh = new Set(taken.map(hash).filter((h) => !had.has(h))).size;
    const folder = join(session.host.dir, 'project-shoot');
    copyPictures(folder, taken);
    // Each batch answers late, so that the count between batches can be seen.
    const slow = async (route: Route) => {
      const answer = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 400));
      await route.fulfill({ response: answer });
    };
    await page.route('**/invoke/import_files', slow);
    await queueDialog(session.host, folder);
    await page.getByTestId('project-import-folder').click();
    await expect
      .poll(() => panel.getByTestId('import-count').innerText(), { timeout: 60_000 })
      .toBe(`正在导入 8 / ${taken.length}`);
    await shoot(page, 'project-folder-import-running');
    const summary = panel.getByTestId('import-summary');
    await expect.poll(() => summary.innerText().catch(() => ''), { timeout: 60_000 }).toMatch(/^已导入/);
    await page.unroute('**/invoke/import_files', slow);
    expect(await summary.innerText()).toBe(`已导入 ${fresh} 个，${taken.length - fresh} 个已在素材库中`);
    await expect.poll(() => panel.getByTestId('library-tile').count()).toBe(2 + fresh);
    const members = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 50,
      offset: 0,
    });
    expect(members).toHaveLength(2 + fresh);
    await panel.getByRole('button', { name: '关闭导入结果' }).click();
  });

  it('draws cards on the surface, wires ports, writes a note cell and takes a picture, saving each change', async () => {
    const { page } = session;
    // Room for three cards side by side; the zoom buttons show their icons.
    await page.getByRole('button', { name: '线程', exact: true }).click();
    const zoomOut = page.locator('.react-flow__controls-zoomout');
    expect((await zoomOut.locator('svg').boundingBox())!.width).toBeGreaterThan(8);
    for (let i = 0; i < 3; i++) await zoomOut.click();

    await page.getByTestId('add-note-text').click();
    await page.getByTestId('card-note').waitFor();
    const note = (await snapshot()).nodes.find((n) => n.kind === 'note')!;

    const heads = page.locator('.workflow-card-head');
    await page.getByTestId('workflow-add').click();
    await expect.poll(async () => (await stored()).document.nodes.length).toBe(1);
    const a = String((await stored()).document.nodes[0].id);
    const x0 = (await stored()).document.nodes[0].x as number;
    await dragBy(page, heads.first(), -300, 0);
    await expect.poll(async () => (await stored()).document.nodes[0].x as number).toBeLessThan(x0 - 200);

    await page.getByTestId('workflow-add').click();
    await expect.poll(async () => (await stored()).document.nodes.length).toBe(2);
    const b = String((await stored()).document.nodes[1].id);
    await dragBy(page, wfCard(page, b).locator('.workflow-card-head'), 300, 0);
    await expect.poll(async () => (await stored()).document.nodes[1].x as number).toBeGreaterThan(x0 + 200);

    // Output text of the first into the second's text port; an image port takes no text.
    await wire(page, port(wfCard(page, a), 'source', 'text'), port(wfCard(page, b), 'target', 'text'));
    await expect
      .poll(async () => (await stored()).document.nodes[1].inputs)
      .toEqual({ text: [{ nodeId: a, portId: 'text' }] });
    const revision = (await stored()).revision;
    await wire(page, port(wfCard(page, a), 'source', 'text'), port(wfCard(page, b), 'target', 'image'));
    expect((await stored()).revision).toBe(revision);

    // The first becomes a text card, then writes the note's first cell.
    await wfCard(page, a).getByRole('combobox', { name: '卡片类型' }).selectOption('text');
    await expect.poll(async () => (await stored()).document.nodes[0].textSource).toBe(`text-${a}`);
    await wire(page, port(wfCard(page, a), 'source', 'cells'), page.locator('.note-cells-port'));
    await page.getByTestId('cell-menu').getByRole('menuitem').first().click();
    const cellId = (JSON.parse(note.payloadJson) as { cells: { id: string }[][] }).cells[0][0].id;
    await expect.poll(async () => (await stored()).document.nodes[0].textTarget).toEqual({ nodeId: note.id, cellId });
    expect((await stored()).document.nodes[0]).not.toHaveProperty('textSource');
    await expect.poll(() => page.locator('.react-flow__edge.edge-workflow').count()).toBe(2);

    // The straight wire between the two cards is taken out through its menu, then drawn again.
    const straight = page.locator(`.react-flow__edge[data-id="wf-wire:${b}:text:0"]`);
    const line = (await straight.boundingBox())!;
    await page.mouse.click(line.x + line.width * 0.75, line.y + line.height / 2, { button: 'right' });
    await page.getByTestId('edge-menu').getByRole('menuitem', { name: '删除连线' }).click();
    await expect.poll(async () => (await stored()).document.nodes[1].inputs).toEqual({ text: [] });
    await wire(page, port(wfCard(page, a), 'source', 'text'), port(wfCard(page, b), 'target', 'text'));
    await expect
      .poll(async () => (await stored()).document.nodes[1].inputs)
      .toEqual({ text: [{ nodeId: a, portId: 'text' }] });

    // A picture from the project's library onto the second card's image port; prompt and provider.
    const tile = page.getByTestId('library-tile').first();
    await dropPicture(page, tile, wfCard(page, b).getByTestId('workflow-port-image'));
    await expect.poll(async () => (await stored()).document.nodes[1].inputs).toMatchObject({ image: [{}] });
    const members = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 50,
      offset: 0,
    });
    const image = ((await stored()).document.nodes[1].inputs as { image: { assetId: string }[] }).image;
    expect(image.map((r) => members.some((m) => m.id === r.assetId))).toEqual([true]);
    await expect.poll(() => wfCard(page, b).locator('.port-entry img').count()).toBe(1);
    // The drop landed on the card only, not on the canvas as a card of its own.
    expect((await snapshot()).nodes.filter((n) => n.kind === 'asset')).toHaveLength(0);

    await wfCard(page, b).getByRole('textbox', { name: '提示词' }).fill('雪山下的小屋');
    await wfCard(page, b).getByRole('textbox', { name: '服务' }).fill('本地');
    await expect
      .poll(async () => {
        const n = (await stored()).document.nodes[1];
        return [n.prompt, n.provider];
      })
      .toEqual(['雪山下的小屋', '本地']);
    await shoot(page, 'workflow-board');

    // Deleting the text card takes its wire along, on the surface and in the stored document.
    await wfCard(page, a).getByRole('button', { name: '删除工作流卡片' }).click();
    await expect.poll(async () => (await stored()).document.nodes.map((n) => n.id)).toEqual([b]);
    expect(((await stored()).document.nodes[0].inputs as { text: unknown[] }).text).toEqual([]);
    await expect.poll(() => page.locator('.react-flow__edge.edge-workflow').count()).toBe(0);
    // Selecting a workflow card never made it the canvas's active card (the back end would refuse).
    expect(await page.getByText('保存画布视图失败').count()).toBe(0);
    expect(session.app.errors).toEqual([]);
  });

  it("shows a picture's card on its canvas from the library screen, confirming a remembered card", async () => {
    const { page } = session;
    const [asset] = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 50,
      offset: 0,
    });
    const thread = await invoke<{ id: string }>(session.host, 'project_thread_create', {
      value: { id: crypto.randomUUID(), projectId, title: '线索', origin: 'direct' },
    });
    const cardOf = (id: string, x: number): Omit<CanvasNode, 'hiddenAt' | 'createdAt' | 'updatedAt'> => ({
      id,
      projectId,
      threadId: thread.id,
      kind: 'asset',
      assetId: asset.id,
      role: 'reference',
      payloadJson: JSON.stringify({
        schema_version: 1,
        snapshot: { name: asset.name, width: 1, height: 1 },
        execution: null,
      }),
      x,
      y: 2000,
      width: 190,
      height: 120,
      zIndex: 1,
      positionLocked: false,
    });
    const first = crypto.randomUUID();
    await invoke(session.host, 'project_canvas_node_create', { value: cardOf(first, 3000) });

    const showFromLibrary = async () => {
      await page.getByTestId('tab-library').click();
      await page.getByTestId('asset-card').filter({ hasText: asset.name }).first().click();
      await page.getByTestId('detail-show-on-canvas').click();
      await page.getByTestId('canvas-screen').waitFor();
      await expect
        .poll(() => page.locator('.react-flow__node.selected [data-card-id]').getAttribute('data-card-id'))
        .toBe(first);
    };
    await showFromLibrary();
    // A second card of the same picture: asking by picture now fails, the remembered card stands.
    await invoke(session.host, 'project_canvas_node_create', { value: cardOf(crypto.randomUUID(), 3400) });
    await expect(invoke(session.host, 'project_canvas_for_asset', { assetId: asset.id })).rejects.toThrow(/multiple/);
    await showFromLibrary();
    await shoot(page, 'show-on-canvas');
  });
});
