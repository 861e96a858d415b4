// The planner card on the development test host (qv-test-host-dev beside QV_TEST_HOST), in
// Chromium: its request queued for the local agent, and the test in the agent's place writing
// drafts by the two-phase protocol. A bad draft is answered with the reason, a good one as valid, and the committed plan's cards are inserted, wired from their references. 运行全部
// leaves the planner out.
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { openCanvas } from './generationPeers';
import { invoke, shoot, useSession } from './harness';

const DEV_HOST = `${process.env.QV_TEST_HOST ?? ''}-dev`;
const release = process.env.QV_TEST_HOST;
const PROJECT = '规划画板';

const session = useSession({
  peers: () => {
    if (!existsSync(DEV_HOST)) throw new Error(`no development host beside QV_TEST_HOST: ${DEV_HOST}`);
    process.env.QV_TEST_HOST = DEV_HOST;
    // No agent-session service listens here: the request stays queued for the test to answer.
    return { env: { QUORVELLE_VANTREL_WEB_URL: 'http://127.0.0.1:9' } };
  },
  seed: async () => {
    process.env.QV_TEST_HOST = release;
  },
});

type Node = Record<string, unknown> & { id: string };
type Doc = { nodes: Node[]; runs?: { order: string[]; status: string }[] };

const inbox = () => join(session.host.dir, 'data', '.agent-z', 'ds-inbox');
const stored = async (projectId: string) =>
  (await invoke<{ document: Doc }>(session.host, 'canvas_workflow_get', { projectId })).document;

/** Writes the agent's result file whole, as the protocol asks (a temporary file, then a rename). */
function answer(id: string, body: Record<string, unknown>) {
  const dir = join(inbox(), 'results');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${id}.tmp`), JSON.stringify({ schemaVersion: 2, requestId: id, ...body }));
  renameSync(join(dir, `${id}.tmp`), join(dir, `${id}.json`));
}
const feedback = (id: string) => {
  const f = join(inbox(), 'feedback', `${id}.json`);
  return existsSync(f) ? (JSON.parse(readFileSync(f, 'utf8')) as Record<string, unknown>) : null;
};

const plan = (kind: string) =>
  JSON.stringify({
    schemaVersion: 2,
    summary: '按文案出图并描述',
    sourceUses: [{ source: 'S1', use: '海报文案' }],
    nodes: [
      { id: 'draw', kind, prompt: '海报', inputs: [{ ref: 'S1', port: 'text' }] },
      { id: 'look', kind: 'instruction', action: 'describe', inputs: [{ ref: 'draw', port: 'image' }] },
    ],
    outputs: [{ node: 'look', port: 'text', label: '描述' }],
  });

describe('the planner card', () => {
  it('answers each draft, inserts the committed plan and is left out of 运行全部', async () => {
    const { page, host } = session;
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT });
    const projectId = made.project.id;
    const up = wiredCard<Node>('up', 'text', {}, { textSource: 'text-up', prompt: '春季新品上市', x: 0, y: 0 });
    const planner = wiredCard<Node>(
      'P',
      'planner',
      { text: [{ nodeId: 'up', portId: 'text' }] },
      {
        prompt: '做一张海报再描述它',
        x: 400,
        y: 0,
      },
    );
    await invoke(host, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: { schema_version: 1, nodes: [up, planner], runs: [] },
    });
    await openCanvas(page, PROJECT);
    const card = page.locator('[data-testid="workflow-card"][data-workflow-id="P"]');
    await card.getByTestId('planner-start').click();
    await expect.poll(() => card.getByTestId('planner-status').innerText()).toBe('等待方案草稿');

    const pending = join(inbox(), 'pending');
    await expect.poll(() => (existsSync(pending) ? readdirSync(pending).length : 0)).toBe(1);
    const id = readdirSync(pending)[0].replace(/\.json$/, '');
    const queued = JSON.parse(readFileSync(join(pending, `${id}.json`), 'utf8')) as Record<string, unknown>;
    expect(JSON.stringify(queued)).toContain('"id\\":\\"S1\\"');

    // A draft with a kind the app doesn't know is answered with the reason.
    const bad = plan('painter');
    answer(id, { phase: 'proposal', revision: 1, text: bad });
    await expect.poll(() => feedback(id)?.revision, { timeout: 15_000 }).toBe(1);
    expect(feedback(id)).toMatchObject({ valid: false, error: '节点 draw 的 kind "painter" 不受支持' });

    const good = plan('generation');
    answer(id, { phase: 'proposal', revision: 2, text: good });
    await expect.poll(() => feedback(id)?.revision, { timeout: 15_000 }).toBe(2);
    const ok = feedback(id)!;
    expect(ok).toMatchObject({ valid: true, error: null });
    await expect
      .poll(() => card.getByTestId('planner-drafts').locator('li').allInnerTexts())
      .toEqual(['草稿 1：未通过：节点 draw 的 kind "painter" 不受支持', '草稿 2：校验通过']);
    expect((await stored(projectId)).nodes).toHaveLength(2);

    answer(id, { phase: 'commit', revision: 2, text: good, digest: ok.digest });
    await expect.poll(async () => (await stored(projectId)).nodes.length, { timeout: 15_000 }).toBe(4);
    const [, , draw, look] = (await stored(projectId)).nodes;
    expect(draw).toMatchObject({
      kind: 'generation',
      prompt: '海报',
      inputs: { text: [{ nodeId: 'up', portId: 'text' }] },
    });
    expect(look).toMatchObject({
      kind: 'instruction',
      action: 'describe',
      inputs: { image: [{ nodeId: draw.id, portId: 'image' }] },
    });
    await expect.poll(() => card.getByTestId('planner-result').innerText()).toBe('已插入 2 张卡片：按文案出图并描述');
    await shoot(page, 'planner-card-inserted');

    // 运行全部 takes every card but the planner.
    await page.getByTestId('workflow-toggle').click();
    await page.getByTestId('workflow-runs').getByRole('button', { name: '运行全部' }).click();
    await expect.poll(async () => (await stored(projectId)).runs?.[0]?.order).toEqual(['up', draw.id, look.id]);
  });
});
