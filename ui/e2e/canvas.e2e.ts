// A project's canvas as a person arranges it, in Chromium against the real back end: pictures
// dragged in from the project's library, a note with a picture in a cell, a thread with a prompt
// card and a link, a group, hiding and restoring, and the view surviving a reload. Then the
// workflow document's refusals and a conflict with a save sent from elsewhere.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { dragOnto } from './drag';
import { invoke, shoot, useSession } from './harness';
import { copyPictures, PICTURES } from './pictures';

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
    await page.getByTestId('library-screen').waitFor();
    await openCanvas(page, 'board');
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
