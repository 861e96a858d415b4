// Templates on the canvas in Chromium against the real back end: a stored template's steps
// inserted as wired workflow cards with its picture stored in the project, then those cards
// wrapped into a workflow container and saved as a new template, and a wrap refused because
// another window changed the workflow first.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Asset, CanvasSnapshot, ProjectImportResult } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';
import { PICTURES } from './pictures';

let projectId: string;
type Doc = { nodes: Record<string, unknown>[] };
type Template = Record<string, unknown> & { id: string; name: string; revision: number };

const png = PICTURES.find((p) => p.endsWith('.png'))!;
const TEMPLATE = {
  format: 'quorvelle-workflow-template',
  schemaVersion: 3,
  id: 'tpl-poster',
  revision: 0,
  name: '海报流程',
  description: '',
  plan: {
    summary: '参考图生成海报',
    nodes: [
      { id: 'draw', kind: 'generation', action: 'reuse', prompt: '春季海报' },
      { id: 'grade', kind: 'generation', action: 'describe', prompt: '调色' },
    ],
    edges: [
      { from: 'ref', output: 'image', to: 'draw', input: 'image' },
      { from: 'draw', output: 'image', to: 'grade', input: 'image' },
    ],
  },
  inputs: [
    {
      id: 'ref',
      label: '参考图',
      type: 'image',
      content: { images: [{ dataUrl: `data:image/png;base64,${readFileSync(png).toString('base64')}` }] },
    },
  ],
  parameters: [],
  outputs: [{ id: 'out', label: '海报', node: 'grade', port: 'image' }],
  layout: [
    { id: 'L1', node: 'draw', x: 0, y: 0, width: 344, height: 400, enclosed: true },
    { id: 'L2', node: 'grade', x: 440, y: 0, width: 344, height: 400, enclosed: true },
  ],
};

const stored = () => invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId });
const snapshot = () => invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId });
const templates = () => invoke<Template[]>(session.host, 'workflow_templates_list');

const session = useSession({
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '模板画布' });
    projectId = made.project.id;
    await invoke(host, 'workflow_template_save', { document: TEMPLATE, expectedRevision: 0 });
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: '模板画布' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

async function selectWorkflowCards(page: Page) {
  const heads = page.locator('.workflow-card-head');
  await heads.nth(0).click();
  await heads.nth(1).click({ modifiers: ['Shift'] });
  await expect.poll(() => page.locator('.react-flow__node.selected').count()).toBe(2);
}

describe('templates on the canvas', () => {
  it("inserts a template's steps as wired cards, its picture stored in the project", async () => {
    const { page } = session;
    await page.getByRole('button', { name: '线程', exact: true }).click();
    await page.locator('.react-flow__controls-zoomout').click();
    await page.getByRole('button', { name: '插入模板' }).click();
    const dialog = page.getByTestId('tpl-insert');
    await dialog.getByTestId('tpl-insert-row').filter({ hasText: '海报流程' }).waitFor();
    await shoot(page, 'canvas-template-insert');
    await dialog.getByRole('button', { name: '插入到画布' }).click();
    await expect.poll(async () => (await stored()).document.nodes.length).toBe(2);
    await expect.poll(() => dialog.count()).toBe(0);

    const [draw, grade] = (await stored()).document.nodes;
    expect(draw).toMatchObject({ kind: 'generation', action: 'reuse', prompt: '春季海报' });
    expect((grade.x as number) - (draw.x as number)).toBe(440);
    const members = await invoke<Asset[]>(session.host, 'list_assets', {
      folderId: null,
      projectId,
      limit: 50,
      offset: 0,
    });
    expect(members).toHaveLength(1);
    expect(draw.inputs).toEqual({ image: [{ assetId: members[0].id }] });
    expect(grade.inputs).toEqual({ image: [{ nodeId: draw.id, portId: 'image' }] });
    await expect.poll(() => page.locator('.workflow-card-head').count()).toBe(2);
    await expect.poll(() => page.locator('.react-flow__edge.edge-workflow').count()).toBe(1);
  });

  it('keeps the dialog open with the reason when another window changed the workflow first', async () => {
    const { page } = session;
    await selectWorkflowCards(page);
    const held = await stored();
    await invoke(session.host, 'canvas_workflow_save', {
      projectId,
      revision: held.revision,
      document: held.document,
    });
    await page.getByRole('button', { name: '封装为工作流' }).click();
    const dialog = page.getByTestId('encapsulate-dialog');
    await dialog.getByRole('button', { name: '封装' }).click();
    await expect.poll(() => dialog.getByTestId('encapsulate-error').innerText()).toBe('画板已变化，请重新打开封装面板');
    await dialog.getByRole('button', { name: '取消' }).click();
    expect((await snapshot()).nodes.filter((n) => n.kind === 'note')).toHaveLength(0);
    // The page reads the document again before the next try.
    await page.getByTestId('canvas-back').click();
    await page.getByTestId('project-row').filter({ hasText: '模板画布' }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  });

  it('wraps the selected cards into a workflow container and saves them as a template', async () => {
    const { page } = session;
    await expect.poll(() => page.locator('.workflow-card-head').count()).toBe(2);
    await selectWorkflowCards(page);
    const before = (await stored()).revision;
    await page.getByRole('button', { name: '封装为工作流' }).click();
    const dialog = page.getByTestId('encapsulate-dialog');
    await dialog.getByLabel('工作流名称').fill('春季海报流程');
    await dialog.getByRole('checkbox', { name: /同时保存为模板/ }).check();
    await dialog.getByRole('button', { name: '封装' }).click();
    await expect.poll(() => dialog.count()).toBe(0);

    expect((await stored()).revision).toBe(before + 1);
    const ids = (await stored()).document.nodes.map((n) => n.id);
    const container = (await snapshot()).nodes.find((n) => n.kind === 'note')!;
    expect(JSON.parse(container.payloadJson)).toMatchObject({
      note_type: 'section',
      workflow_container: true,
      text: '春季海报流程',
      member_ids: ids,
    });
    const saved = (await templates()).find((t) => t.name === '春季海报流程')!;
    expect(saved).toMatchObject({ revision: 1, schemaVersion: 3 });
    expect((saved.plan as { edges: unknown[] }).edges).toEqual([
      { from: 'n1', output: 'image', to: 'n2', input: 'image' },
    ]);
    // The page drew the container from the reloaded canvas.
    await expect.poll(() => page.getByTestId('card-note').count()).toBe(1);
    await shoot(page, 'canvas-template-encapsulated');
  });
});
