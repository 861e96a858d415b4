// 运行模板 in Chromium against the real back end with the fake Codex CLI: a template's inputs and
// parameters filled in the dialog, a refusal that keeps the dialog open, then its cards inserted
// and run to the end, the picked picture stored as a template picture and the suffix in the prompt.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { codexTurn, openCanvas, Peers } from './generationPeers';
import { invoke, shoot, useSession } from './harness';
import { PICTURES } from './pictures';

let peers: Peers;
const session = useSession({
  peers: async () => {
    peers = new Peers();
    await peers.start();
    return { env: peers.env(), stop: () => peers.stop() };
  },
});

afterEach(() => peers.openGate());

type Node = Record<string, unknown> & { id: string };
type Run = { id: string; status: string; error?: string; order: string[]; steps: Record<string, { status: string }> };
type Doc = { nodes: Node[]; runs?: Run[] };

const png = PICTURES.find((p) => p.endsWith('.png'))!;
const jpg = PICTURES.find((p) => p.endsWith('.jpg'))!;

const TEMPLATE = {
  format: 'quorvelle-workflow-template',
  schemaVersion: 2,
  id: 'tpl-run-poster',
  revision: 0,
  name: '海报运行',
  description: '',
  plan: {
    summary: '参考图加主题生成海报',
    nodes: [
      { id: 'draw', kind: 'generation', action: 'reuse', prompt: '画一张海报' },
      { id: 'pass', kind: 'instruction', action: 'reuse' },
    ],
    edges: [
      { from: 'theme', output: 'text', to: 'draw', input: 'text' },
      { from: 'ref', output: 'image', to: 'draw', input: 'image' },
      { from: 'draw', output: 'image', to: 'pass', input: 'image' },
    ],
  },
  inputs: [
    { id: 'theme', label: '主题', type: 'text', content: { text: '春天' } },
    {
      id: 'ref',
      label: '参考图',
      type: 'image',
      content: { images: [{ dataUrl: `data:image/png;base64,${readFileSync(png).toString('base64')}` }] },
    },
  ],
  parameters: [
    { id: 'ratio', label: '画面比例', node: 'draw', field: 'ratio', defaultValue: '' },
    { id: 'style', label: '风格', node: 'draw', field: 'suffix', defaultValue: '水彩' },
  ],
  outputs: [{ id: 'out', label: '海报', node: 'pass', port: 'image' }],
};

const stored = async (projectId: string) =>
  (await invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId })).document;

describe('running a template', () => {
  it('fills the inputs and parameters, inserts the cards and runs exactly them to the end', async () => {
    const { page, host } = session;
    peers.codexSays(codexTurn(['海报画好了']));
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '模板运行' });
    const projectId = made.project.id;
    // A card of the project's own that the template's run must leave alone.
    await invoke(host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: {
        schema_version: 1,
        runs: [],
        nodes: [
          {
            id: 'mine',
            kind: 'generation',
            action: 'reuse',
            x: 0,
            y: 0,
            prompt: '别运行我',
            provider: '',
            trigger: false,
            outputPorts: [],
            inputs: {},
            outputs: {},
          },
        ],
      },
    });
    await invoke(host, 'workflow_template_save', { document: TEMPLATE, expectedRevision: 0 });
    await openCanvas(page, '模板运行');
    await page.getByRole('button', { name: '线程', exact: true }).click();

    await page.getByRole('button', { name: '插入模板' }).click();
    await page
      .getByTestId('tpl-insert-row')
      .filter({ hasText: '海报运行' })
      .getByRole('button', { name: '运行模板' })
      .click();
    const dialog = page.getByTestId('tpl-run');
    await expect.poll(() => dialog.getByLabel('主题').inputValue()).toBe('春天');
    expect(await dialog.getByLabel('风格').inputValue()).toBe('水彩');

    // An image input left empty is refused with its name; nothing is inserted.
    await dialog.getByRole('button', { name: '移除第 1 张' }).click();
    await dialog.getByRole('button', { name: '运行', exact: true }).click();
    await expect.poll(() => dialog.getByTestId('tpl-run-error').innerText()).toBe('请为「参考图」选择图片');
    expect((await stored(projectId)).nodes.map((n) => n.id)).toEqual(['mine']);

    await dialog.getByLabel('为「参考图」选择图片').setInputFiles(jpg);
    await dialog.getByLabel('主题').fill('夏日海滩');
    await dialog.getByLabel('画面比例').fill('16:9');
    await dialog.getByLabel('风格').fill('油画质感');
    await expect.poll(() => dialog.locator('.tpl-run-picture img').count()).toBe(1);
    await shoot(page, 'template-run-dialog');
    await dialog.getByRole('button', { name: '运行', exact: true }).click();
    await expect.poll(() => dialog.count(), { timeout: 30_000 }).toBe(0);

    const status = async () => {
      const r = (await stored(projectId)).runs?.[0];
      return r?.status === 'failed' ? `failed: ${r.error}` : r?.status;
    };
    await expect.poll(status, { timeout: 60_000 }).toBe('done');
    const doc = await stored(projectId);
    const inserted = doc.nodes.filter((n) => n.id !== 'mine');
    const draw = inserted.find((n) => n.kind === 'generation')!;
    const text = inserted.find((n) => n.kind === 'text')!;
    const pass = inserted.find((n) => n.kind === 'instruction')!;
    expect(draw).toMatchObject({ prompt: '画一张海报 油画质感', ratio: '16:9' });
    expect(text.prompt).toBe('夏日海滩');
    expect(doc.runs).toHaveLength(1);
    expect(doc.runs![0].order).toEqual([text.id, draw.id, pass.id]);
    expect(Object.values(doc.runs![0].steps).map((s) => s.status)).toEqual(['done', 'done', 'done']);
    expect(doc.nodes.find((n) => n.id === 'mine')!.outputs).toEqual({});

    // The picked picture, not the one the template carries, went in as a template picture.
    const assets = await invoke<Asset[]>(host, 'list_assets', { folderId: null, projectId, limit: 50, offset: 0 });
    const picked = assets.find((a) => a.source === 'workflow-template')!;
    expect(picked.name).toBe(basename(jpg).replace(/\.jpg$/, ''));
    expect((draw.inputs as Record<string, unknown[]>).image).toEqual([{ assetId: picked.id }]);

    const drew = peers.codexPrompts().filter((p) => p.includes('画一张海报') && !p.includes('请据此给图片取一个'));
    expect(drew).toHaveLength(1);
    expect(drew[0]).toContain('画一张海报 油画质感');
    expect(drew[0]).toContain('夏日海滩');
    await expect.poll(() => page.locator('.workflow-card-head').count()).toBe(4);
    await shoot(page, 'template-run-done');
  });
});
