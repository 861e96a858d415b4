// A project's canvas as a person arranges it, in Chromium against the real back end: pictures
// dragged in from the project's library, a note with a picture in a cell, a thread with a prompt
// card and a link, a group, hiding and restoring, and the view surviving a reload. Then the
// workflow document's refusals and a conflict with a save sent from elsewhere.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { CanvasNode, CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';
import { inside, overlap, shownRect, shownViewport } from './view';

let projectId: string;

async function openCanvas(page: Page, name: string) {
  await page.getByTestId('tab-projects').click();
  await page.getByTestId('project-row').filter({ hasText: name }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();
}

const session = useSession({
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_project', {
      workspacePath: join(host.dir, 'board'),
    }).catch(async () => {
      copyPictures(join(host.dir, 'board'), PICTURES.slice(0, 3));
      return invoke<ProjectImportResult>(host, 'create_project', { workspacePath: join(host.dir, 'board') });
    });
    projectId = made.project.id;
  },
  ready: (page) => openCanvas(page, 'board'),
});

const snapshot = () => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
const visible = async (kind: string) => (await snapshot()).nodes.filter((n) => n.kind === kind && n.hiddenAt === null);

describe('canvas', () => {
  it('takes pictures dragged in from the project library as reference cards', async () => {
    const { page } = session;
    const tiles = page.getByTestId('library-tile');
    await expect.poll(() => tiles.count()).toBe(3);
    const surface = page.locator('.react-flow__pane');
    await dragOnto(page, tiles.nth(0), surface, { x: -200, y: -100 });
    await dragOnto(page, tiles.nth(1), surface, { x: 100, y: -100 });
    await expect.poll(() => page.getByTestId('card-asset').count()).toBe(2);
    const cards = await visible('asset');
    expect(cards).toHaveLength(2);
    for (const c of cards) {
      expect(c.threadId).toBeNull();
      expect(c.role).toBe('reference');
      expect(c.width).toBe(190);
      expect(Object.keys(JSON.parse(c.payloadJson) as object)).toEqual(['schema_version', 'snapshot', 'execution']);
    }
    // The thumbnails load through the back end's file address.
    await expect
      .poll(() =>
        page
          .locator('[data-testid="card-asset"] img')
          .evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth > 0)),
      )
      .toEqual([true, true]);
  });

  it('puts a picture into a note cell as its first image reference', async () => {
    const { page } = session;
    await page.getByTestId('add-note-images').click();
    await page.getByTestId('card-note').waitFor();
    await dragOnto(page, page.getByTestId('library-tile').nth(2), page.getByTestId('note-cell').first());
    await expect
      .poll(
        async () => {
          const [note] = await visible('note');
          const p = JSON.parse(note.payloadJson) as {
            cells: { image_refs: { token: string }[]; content_type: string }[][];
          };
          return p.cells[0][0];
        },
        { timeout: 10_000 },
      )
      .toMatchObject({ content_type: 'image', text: '@图片1', image_refs: [{ token: '@图片1' }] });
  });

  it('links a picture into a prompt card of a new thread', async () => {
    const { page } = session;
    await page.getByRole('button', { name: '新建线程' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await page.getByTestId('thread-row').first().waitFor();
    await page.getByTestId('add-prompt').click();
    await page.getByRole('dialog').locator('input').fill('雪山下的小屋');
    await page.getByRole('dialog').getByRole('button', { name: '添加' }).click();
    const prompt = page.getByTestId('card-prompt');
    await prompt.waitFor();
    expect(await prompt.getByTestId('prompt-status').innerText()).toBe('未运行');
    const asset = page.getByTestId('card-asset').first();
    const from = (await asset.locator('.react-flow__handle.source').boundingBox())!;
    const to = (await prompt.locator('.react-flow__handle.target').boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + 2, to.y + to.height / 2, { steps: 10 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 2 });
    await page.mouse.up();
    const menu = page.getByTestId('link-menu');
    // Only the kinds the back end accepts for a picture into a prompt.
    expect(await menu.getByRole('menuitem').allInnerTexts()).toEqual(['输入连线']);
    await menu.getByRole('menuitem').click();
    await expect.poll(async () => (await snapshot()).edges.map((e) => e.kind)).toEqual(['input']);
    await page.locator('.react-flow__edge').first().waitFor();
  });

  it('groups two selected cards and moves them with the group', async () => {
    const { page } = session;
    const cards = page.getByTestId('card-asset');
    await cards.nth(0).click();
    await cards.nth(1).click({ modifiers: ['Shift'] });
    await page.getByTestId('make-group').click();
    await page.getByTestId('group-dialog').locator('input').fill('候选');
    await page.getByTestId('group-dialog').getByRole('button', { name: '编组' }).click();
    await page.getByTestId('group-frame').waitFor();
    const s = await snapshot();
    expect(s.groups.map((g) => g.name)).toEqual(['候选']);
    expect(s.groupItems).toHaveLength(2);
    const before = Object.fromEntries(s.nodes.map((n) => [n.id, n.x]));
    const label = (await page.getByTestId('group-name').boundingBox())!;
    await page.mouse.move(label.x + 5, label.y + 5);
    await page.mouse.down();
    await page.mouse.move(label.x + 65, label.y + 5, { steps: 8 });
    await page.mouse.up();
    // Both members moved exactly as far as the group did.
    await expect
      .poll(async () => {
        const after = await snapshot();
        const moved = after.groups[0].x - s.groups[0].x;
        return [
          moved > 0,
          ...s.groupItems.map((i) => after.nodes.find((n) => n.id === i.nodeId)!.x - before[i.nodeId] - moved),
        ];
      })
      .toEqual([true, 0, 0]);
    await shoot(page, 'canvas');

    // Renamed and given a role after it was made.
    await page.getByTestId('group-frame').click({ button: 'right', position: { x: 20, y: 40 } });
    await page.getByTestId('group-menu').getByRole('menuitem', { name: '名称和作用…' }).click();
    const dialog = page.getByTestId('group-dialog');
    expect(await dialog.locator('input').inputValue()).toBe('候选');
    await dialog.locator('input').fill('构图备选');
    await dialog.getByRole('combobox', { name: '分组作用' }).selectOption('composition');
    await dialog.getByRole('button', { name: '保存' }).click();
    await expect
      .poll(async () => (await snapshot()).groups.map((g) => [g.name, g.role]))
      .toEqual([['构图备选', 'composition']]);
    await expect.poll(() => page.getByTestId('group-name').innerText()).toContain('构图');
  });

  it('archives and restores a thread', async () => {
    const { page } = session;
    await page.getByTestId('thread-row').getByRole('button', { name: '归档' }).click();
    await page.getByTestId('archived-thread-row').waitFor();
    expect((await snapshot()).threads[0].archivedAt).not.toBeNull();
    await page.getByTestId('archived-thread-row').getByRole('button', { name: '恢复' }).click();
    await page.getByTestId('thread-row').waitFor();
    await expect.poll(async () => (await snapshot()).threads[0].archivedAt).toBeNull();
  });

  it('hides a linked card instead of deleting it, and restores it', async () => {
    const { page } = session;
    const linked = (await snapshot()).edges[0].fromNodeId;
    await page.locator(`[data-card-id="${linked}"]`).getByRole('button', { name: '卡片菜单' }).click();
    await page.getByTestId('card-menu').getByRole('menuitem', { name: '从画布移除' }).click();
    await expect.poll(() => page.locator(`[data-card-id="${linked}"]`).count()).toBe(0);
    expect((await snapshot()).nodes.find((n) => n.id === linked)!.hiddenAt).not.toBeNull();
    await page.getByTestId('hidden-toggle').click();
    await page.getByTestId('hidden-row').getByRole('button', { name: '恢复' }).click();
    await page.locator(`[data-card-id="${linked}"]`).waitFor();
    expect((await snapshot()).nodes.find((n) => n.id === linked)!.hiddenAt).toBeNull();
  });

  it('keeps pan and zoom through a reload', async () => {
    const { page } = session;
    const pane = (await page.locator('.react-flow__pane').boundingBox())!;
    await page.mouse.move(pane.x + pane.width - 40, pane.y + pane.height - 40);
    await page.mouse.down();
    await page.mouse.move(pane.x + pane.width - 140, pane.y + pane.height - 90, { steps: 8 });
    await page.mouse.up();
    await page.getByRole('button', { name: 'Zoom Out' }).click();
    const transform = () => page.locator('.react-flow__viewport').evaluate((v) => (v as HTMLElement).style.transform);
    await expect.poll(async () => (await snapshot()).view?.zoom ?? 1).toBeLessThan(1);
    const shown = await transform();
    const view = (await snapshot()).view!;
    await page.reload();
    // The reload opens the same canvas again.
    await page.getByTestId('canvas-screen').waitFor();
    expect(await transform()).toBe(shown);
    expect((await snapshot()).view).toMatchObject({ panX: view.panX, panY: view.panY, zoom: view.zoom });
  });
});

describe('workflow document', () => {
  const panel = () => session.page.getByTestId('workflow-panel');
  const applyJson = async (doc: unknown) => {
    await panel().getByTestId('workflow-json').fill(JSON.stringify(doc));
    await panel().getByRole('button', { name: '应用' }).click();
  };
  const node = (id: string, inputs: unknown = {}) => ({
    id,
    kind: 'generation',
    action: 'describe',
    x: 0,
    y: 0,
    prompt: '',
    provider: '',
    trigger: false,
    outputPorts: [],
    inputs,
    outputs: {},
  });

  it('saves cards, shows refusals with the edit kept, and a conflict with a reload offer', async () => {
    const { page } = session;
    await page.getByTestId('workflow-toggle').click();
    await page.getByTestId('workflow-add').click();
    await expect.poll(() => panel().getByTestId('workflow-revision').innerText()).toBe('版本 1');
    await page.getByTestId('workflow-card').getByRole('textbox', { name: '提示词' }).fill('画一只猫');
    await expect
      .poll(
        async () =>
          (
            await invoke<{ document: { nodes: { prompt: string }[] } }>(session.host, 'canvas_workflow_get', {
              projectId,
            })
          ).document.nodes[0].prompt,
      )
      .toBe('画一只猫');

    const invalid = { schema_version: 1, nodes: [{ ...node('a'), action: null }] };
    await applyJson(invalid);
    await expect.poll(() => page.getByTestId('workflow-error').innerText()).toContain('工作流数据无效');
    expect(await panel().getByTestId('workflow-json').inputValue()).toBe(JSON.stringify(invalid));
    await shoot(page, 'workflow-error');

    const cycle = {
      schema_version: 1,
      nodes: [
        node('a', { text: [{ nodeId: 'b', portId: 'text' }] }),
        node('b', { text: [{ nodeId: 'a', portId: 'text' }] }),
      ],
    };
    await applyJson(cycle);
    await expect.poll(() => page.getByTestId('workflow-error').innerText()).toContain('工作流包含循环');

    // A version typed by hand goes to the back end as typed: refused, never turned into 1 and saved.
    const stored = await invoke<{ revision: number }>(session.host, 'canvas_workflow_get', { projectId });
    const later = { schema_version: 2, nodes: [], run: null };
    await applyJson(later);
    await expect.poll(() => page.getByTestId('workflow-error').innerText()).toContain('工作流数据无效');
    expect(await panel().getByTestId('workflow-json').inputValue()).toBe(JSON.stringify(later));
    const after = await invoke<{ revision: number; document: unknown }>(session.host, 'canvas_workflow_get', {
      projectId,
    });
    expect(after.revision).toBe(stored.revision);
    expect(after.document).toMatchObject({ schema_version: 1 });

    // Another window saves first.
    const { revision } = await invoke<{ revision: number }>(session.host, 'canvas_workflow_get', { projectId });
    await invoke(session.host, 'canvas_workflow_save', {
      projectId,
      revision,
      document: { schema_version: 1, nodes: [], run: null },
    });
    const mine = { schema_version: 1, nodes: [node('mine')] };
    await applyJson(mine);
    await expect
      .poll(() => page.getByTestId('workflow-error').innerText())
      .toContain('工作流已被其他窗口修改，请重新打开项目');
    expect(JSON.parse(await panel().getByTestId('workflow-json').inputValue())).toMatchObject(mine);
    await page
      .getByTestId('workflow-error')
      .getByRole('button', { name: /重新载入/ })
      .click();
    await expect.poll(() => panel().getByTestId('workflow-revision').innerText()).toBe(`版本 ${revision + 1}`);
    expect(await page.getByTestId('workflow-error').count()).toBe(0);
  });
});

describe('quick canvas', () => {
  it('stays in the page until its first card, which stores it and names it after its first prompt', async () => {
    const { page } = session;
    await page.getByTestId('canvas-back').click();
    const before = (await invoke<{ id: string }[]>(session.host, 'list_projects')).length;
    await page.getByTestId('quick-canvas').click();
    await page.getByTestId('canvas-screen').waitFor();
    expect(await page.getByTestId('canvas-title').innerText()).toBe('未命名项目');
    expect(await invoke<unknown[]>(session.host, 'list_projects')).toHaveLength(before);
    await page.getByTestId('add-prompt').click();
    await page.getByRole('dialog').locator('input').fill('  海边的灯塔，黄昏  ');
    await page.getByRole('dialog').getByRole('button', { name: '添加' }).click();
    await page.getByTestId('card-prompt').waitFor();
    await expect.poll(() => page.getByTestId('canvas-title').innerText()).toBe('海边的灯塔，黄昏');
    const projects = await invoke<{ id: string; name: string; kind: string; title_source: string }[]>(
      session.host,
      'list_projects',
    );
    const made = projects.find((p) => p.name === '海边的灯塔，黄昏')!;
    expect(made).toMatchObject({ kind: 'blank', title_source: 'first_prompt' });
    const s = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId: made.id });
    expect(s.threads.map((t) => t.origin)).toEqual(['direct']);
    expect(s.nodes.map((n) => [n.kind, n.threadId])).toEqual([['prompt', s.threads[0].id]]);
    await page.getByTestId('view-mode').selectOption('timeline-all');
    await page.getByTestId('timeline').waitFor();
    await shoot(page, 'canvas-timeline');
    await page.getByTestId('view-mode').selectOption('canvas');
  });
});

describe('view and keys', () => {
  const card = (id: string) => session.page.locator(`[data-card-id="${id}"]`);
  const stored = async (id: string) => (await snapshot()).nodes.find((n) => n.id === id && n.hiddenAt === null);
  const cardsShown = async () => (await snapshot()).nodes.filter((n) => n.hiddenAt === null);
  /** Clicks the button and returns the card it added. */
  const added = async (button: string): Promise<CanvasNode> => {
    const before = new Set((await snapshot()).nodes.map((n) => n.id));
    await session.page.getByTestId(button).click();
    let made: CanvasNode | undefined;
    await expect.poll(async () => (made = (await cardsShown()).find((n) => !before.has(n.id)))).toBeDefined();
    return made!;
  };

  /** Notes made through the back end side by side in the middle of the view, then the canvas opened again. */
  const notesInView = async (count: number): Promise<CanvasNode[]> => {
    const { page } = session;
    const seen = await shownRect(page);
    const made: CanvasNode[] = [];
    for (let i = 0; i < count; i++)
      made.push(
        await invoke<CanvasNode>(session.host, 'project_canvas_node_create', {
          value: {
            id: `in-view-${Date.now()}-${i}`,
            projectId,
            threadId: null,
            kind: 'note',
            assetId: null,
            role: null,
            payloadJson: JSON.stringify({ schema_version: 1, text: `便签 ${i}` }),
            x: Math.round(seen.x + seen.width / 2 - 130 * count + 260 * i),
            y: Math.round(seen.y + seen.height / 2 - 70),
            width: 240,
            height: 140,
            zIndex: 100_000 + i,
            positionLocked: false,
          },
        }),
      );
    await page.getByTestId('canvas-back').click();
    await openCanvas(page, 'board');
    for (const n of made) await card(n.id).waitFor();
    return made;
  };

  it('puts new cards inside the visible part of the view, clear of the others', async () => {
    const { page } = session;
    await page.getByTestId('canvas-back').click();
    await openCanvas(page, 'board');
    // Small notes on every place a ring-by-ring search of card-sized steps tries inside the view,
    // so that the first free place of such a search lies outside it.
    const seen = await shownRect(page);
    const mid = { x: seen.x + seen.width / 2, y: seen.y + seen.height / 2 };
    const step = { x: 240 + 24, y: 140 + 24 };
    const blockers = [];
    for (let dy = -6; dy <= 6; dy++)
      for (let dx = -6; dx <= 6; dx++) {
        const at = { x: mid.x + dx * step.x - 120, y: mid.y + dy * step.y - 70, width: 240, height: 140 };
        if (!overlap(at, seen)) continue;
        blockers.push({
          id: `blocker-${dx}-${dy}`,
          projectId,
          threadId: null,
          kind: 'note',
          assetId: null,
          role: null,
          payloadJson: JSON.stringify({ schema_version: 1, text: '占位' }),
          x: at.x + 110,
          y: at.y + 60,
          width: 20,
          height: 20,
          zIndex: 1,
          positionLocked: false,
        });
      }
    for (const value of blockers) await invoke(session.host, 'project_canvas_node_create', { value });
    await page.getByTestId('canvas-back').click();
    await openCanvas(page, 'board');

    for (const button of ['add-note-text', 'add-note-bubble', 'add-note-images']) {
      const n = await added(button);
      await expect.poll(async () => inside(await shownRect(page), n), { timeout: 5000 }).toBe(true);
      const others = (await cardsShown()).filter((o) => o.id !== n.id);
      expect(others.filter((o) => overlap(o, n)).map((o) => o.id)).toEqual([]);
      await card(n.id).waitFor();
    }

    const workflowNodes = async () =>
      (
        await invoke<{ document: { nodes: { id: string; x: number; y: number }[] } }>(
          session.host,
          'canvas_workflow_get',
          { projectId },
        )
      ).document.nodes;
    const before = (await workflowNodes()).length;
    await page.getByTestId('workflow-add').click();
    await expect.poll(async () => (await workflowNodes()).length).toBe(before + 1);
    await page.getByTestId('workflow-add').click();
    await expect.poll(async () => (await workflowNodes()).length).toBe(before + 2);
    const [a, b] = (await workflowNodes()).slice(before).map((w) => ({ x: w.x, y: w.y, width: 344, height: 400 }));
    expect(overlap(a, b)).toBe(false);
    expect((await cardsShown()).filter((o) => overlap(o, a) || overlap(o, b))).toEqual([]);
    expect(inside(await shownRect(page), b)).toBe(true);
    await shoot(page, 'canvas-new-cards');
    // Taken away again, so that they cover none of the cards the next cases make.
    const wf = await invoke<{ revision: number; document: { nodes: unknown[] } }>(session.host, 'canvas_workflow_get', {
      projectId,
    });
    await invoke(session.host, 'canvas_workflow_save', {
      projectId,
      revision: wf.revision,
      document: { ...wf.document, nodes: wf.document.nodes.slice(0, before) },
    });
  });

  it('saves an arrow-key nudge as a drag is saved, and keeps it through a reload', async () => {
    const { page } = session;
    const [n] = await notesInView(1);
    await card(n.id).click({ position: { x: 8, y: 8 } });
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowDown');
    await expect.poll(async () => (await stored(n.id))?.x, { timeout: 5000 }).toBeGreaterThan(n.x);
    const moved = (await stored(n.id))!;
    expect(moved.y).toBeGreaterThan(n.y);
    await page.reload();
    await page.getByTestId('canvas-screen').waitFor();
    expect(await stored(n.id)).toMatchObject({ x: moved.x, y: moved.y });
    // Drawn where it was saved.
    const el = page.locator(`.react-flow__node[data-id="${n.id}"]`);
    await el.waitFor();
    expect(await el.evaluate((e) => (e as HTMLElement).style.transform)).toContain(
      `translate(${moved.x}px, ${moved.y}px)`,
    );
  });

  it('removes the selection with Delete and brings it back with Ctrl+Z, through a reload', async () => {
    const { page } = session;
    // A plain note leaves the records; a linked card is only hidden: both come back.
    const [note] = await notesInView(1);
    await card(note.id).click({ position: { x: 8, y: 8 } });
    await page.keyboard.press('Delete');
    await expect.poll(async () => await stored(note.id)).toBeUndefined();
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await stored(note.id))?.x).toBe(note.x);
    await card(note.id).waitFor();

    const linked = (await snapshot()).edges[0].toNodeId;
    await page.getByTestId('fit-all').click();
    await card(note.id).click({ position: { x: 8, y: 8 } });
    await card(linked).click({ modifiers: ['Shift'], position: { x: 8, y: 8 } });
    await page.keyboard.press('Delete');
    await expect.poll(async () => [await stored(note.id), await stored(linked)]).toEqual([undefined, undefined]);
    await expect.poll(() => card(note.id).count()).toBe(0);
    // Removed together, back together: one step.
    const both = async () => [(await stored(note.id))?.x, (await stored(linked))?.id];
    await page.keyboard.press('Control+z');
    await expect.poll(both).toEqual([note.x, linked]);
    await card(note.id).waitFor();
    // Done again and taken back again, with either redo key.
    for (const redo of ['Control+Shift+z', 'Control+y']) {
      await page.keyboard.press(redo);
      await expect.poll(both).toEqual([undefined, undefined]);
      await page.keyboard.press('Control+z');
      await expect.poll(both).toEqual([note.x, linked]);
    }
    await page.reload();
    await page.getByTestId('canvas-screen').waitFor();
    await page.getByTestId('fit-all').click();
    await card(note.id).waitFor();
    await card(linked).waitFor();
  });

  it('undoes a drag and an added card, and never takes keys from a field being typed in', async () => {
    const { page } = session;
    const n = await added('add-note-bubble');
    await card(n.id).waitFor({ timeout: 5000 });
    const box = (await card(n.id).boundingBox())!;
    await page.mouse.move(box.x + 6, box.y + 6);
    await page.mouse.down();
    await page.mouse.move(box.x + 86, box.y + 46, { steps: 8 });
    await page.mouse.up();
    await expect.poll(async () => (await stored(n.id))?.x).toBeGreaterThan(n.x);
    await page.keyboard.press('Control+z');
    await expect
      .poll(async () => (await stored(n.id)) && [(await stored(n.id))!.x, (await stored(n.id))!.y])
      .toEqual([n.x, n.y]);
    await page.keyboard.press('Control+z');
    await expect.poll(async () => await stored(n.id)).toBeUndefined();

    // Backspace in a dialog's field edits the text; the selected card stays.
    const other = await added('add-note-text');
    await card(other.id).click({ position: { x: 8, y: 8 } });
    await page.getByTestId('add-prompt').click();
    const field = page.getByRole('dialog').locator('input');
    await field.fill('湖面');
    await field.press('Backspace');
    expect(await field.inputValue()).toBe('湖');
    await page.getByRole('dialog').getByRole('button', { name: '取消' }).click();
    expect(await stored(other.id)).toBeDefined();
  });

  it('puts a card back into its group when Ctrl+Z makes it again, and takes back an added workflow card', async () => {
    const { page } = session;
    const [a, b] = await notesInView(2);
    const groupId = `group-${Date.now()}`;
    await invoke(session.host, 'project_canvas_group_create', {
      value: {
        id: groupId,
        projectId,
        name: '成对',
        role: null,
        x: a.x - 20,
        y: a.y - 40,
        width: 600,
        height: 220,
        zIndex: 0,
      },
      nodeIds: [a.id, b.id],
    });
    await page.getByTestId('canvas-back').click();
    await openCanvas(page, 'board');
    await card(a.id).click({ position: { x: 8, y: 8 } });
    await page.keyboard.press('Delete');
    await expect.poll(async () => await stored(a.id)).toBeUndefined();
    const members = async () =>
      (await snapshot()).groupItems
        .filter((i) => i.groupId === groupId)
        .sort((x, y) => x.ordinal - y.ordinal)
        .map((i) => i.nodeId);
    expect(await members()).toEqual([b.id]);
    await page.keyboard.press('Control+z');
    // Made again with its own id, first in the group as before.
    await expect.poll(members).toEqual([a.id, b.id]);
    await card(a.id).waitFor();

    const workflowIds = async () =>
      (
        await invoke<{ document: { nodes: { id: string }[] } }>(session.host, 'canvas_workflow_get', { projectId })
      ).document.nodes.map((n) => n.id);
    const before = await workflowIds();
    await page.getByTestId('workflow-add').click();
    await expect.poll(async () => (await workflowIds()).length).toBe(before.length + 1);
    const made = (await workflowIds()).find((id) => !before.includes(id));
    await page.keyboard.press('Control+z');
    await expect.poll(workflowIds).toEqual(before);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(workflowIds).toEqual([...before, made]);
    await page.keyboard.press('Control+z');
    await expect.poll(workflowIds).toEqual(before);
  });

  it('selects every card with Ctrl+A and closes a menu with Esc', async () => {
    const { page } = session;
    await page.locator('.react-flow__pane').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+a');
    const drawn = page.locator('.react-flow__node:not(.react-flow__node-frame):not(.react-flow__node-workflow)');
    await expect
      .poll(
        async () =>
          (await drawn.count()) > 0 &&
          (await drawn.count()) ===
            (await page
              .locator('.react-flow__node.selected:not(.react-flow__node-frame):not(.react-flow__node-workflow)')
              .count()),
      )
      .toBe(true);
    const first = drawn.first();
    await first.getByRole('button', { name: '卡片菜单' }).click();
    await page.getByTestId('card-menu').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('card-menu').count()).toBe(0);
  });

  it('keeps the view through the timeline', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Zoom Out' }).click();
    await page.getByRole('button', { name: 'Zoom Out' }).click();
    const view = await shownViewport(page);
    await expect.poll(async () => Math.abs(((await snapshot()).view?.zoom ?? 0) - view.zoom)).toBeLessThan(1e-5);
    await page.getByTestId('view-mode').selectOption('timeline-all');
    await page.getByTestId('timeline').waitFor();
    await page.getByTestId('view-mode').selectOption('canvas');
    await page.locator('.react-flow__viewport').waitFor();
    expect(await shownViewport(page)).toEqual(view);
    const kept = (await snapshot()).view!;
    for (const [a, b] of [
      [kept.panX, view.x],
      [kept.panY, view.y],
      [kept.zoom, view.zoom],
    ])
      expect(a).toBeCloseTo(b, 3);
  });

  it('keeps the zoom when a group is made', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Zoom Out' }).click();
    // A card far out of view, which the surface has never drawn.
    const far = await shownRect(page);
    await invoke(session.host, 'project_canvas_node_create', {
      value: {
        id: `far-${Date.now()}`,
        projectId,
        threadId: null,
        kind: 'note',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text: '远处' }),
        x: Math.round(far.x + 2 * far.width),
        y: Math.round(far.y + far.height),
        width: 240,
        height: 140,
        zIndex: 1,
        positionLocked: false,
      },
    });
    const [a, b] = await notesInView(2);
    const groups = (await snapshot()).groups.length;
    // Fitting the view first, while cards out of view were never drawn, must not leave a fit
    // waiting to happen at the next change of the cards.
    await page.getByRole('button', { name: 'Fit View' }).click();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const now = await shownViewport(page);
    await card(a.id).click({ position: { x: 8, y: 8 } });
    await card(b.id).click({ modifiers: ['Shift'], position: { x: 8, y: 8 } });
    await page.getByTestId('make-group').click();
    await page.getByTestId('group-dialog').getByRole('button', { name: '编组' }).click();
    await expect.poll(async () => (await snapshot()).groups.length).toBe(groups + 1);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await shownViewport(page)).toEqual(now);
  });

  it('zooms to the selection and fits all cards', async () => {
    const { page } = session;
    const n = await added('add-note-text');
    await card(n.id).click({ position: { x: 8, y: 8 } });
    await page.keyboard.press('Shift+2');
    await expect.poll(async () => (await shownViewport(page)).zoom).toBeGreaterThan(1);
    const seen = await shownRect(page);
    expect(inside(seen, n)).toBe(true);
    await page.keyboard.press('Shift+1');
    await expect
      .poll(async () => {
        const all = await shownRect(page);
        const s = await snapshot();
        return [...s.nodes.filter((x) => x.hiddenAt === null), ...s.groups]
          .filter((x) => !inside(all, x))
          .map((x) => [x.id, x.x, x.y, x.width, x.height, all]);
      })
      .toEqual([]);
  });

  it('opens the same screen and canvas again after a reload', async () => {
    const { page } = session;
    await page.reload();
    await page.getByTestId('canvas-screen').waitFor();
    expect(await page.getByTestId('canvas-title').innerText()).toBe('board');
    // Back at the list, a reload shows the list.
    await page.getByTestId('canvas-back').click();
    await page.getByTestId('project-row').first().waitFor();
    await page.reload();
    await page.getByTestId('project-row').first().waitFor();
    expect(await page.getByTestId('canvas-screen').count()).toBe(0);
  });
});
