// Workflow documents against the real back end: the page's own check agrees with the back end's
// on every document, a document past the size limit is storable again once pruned, and the screens
// that an active run blocks (project deletion, the data-folder move) offer 停止工作流 beside the
// back end's refusal and go on once the runs are stopped.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult, ProjectSummary } from '../src/ipc/types';
import { pruned } from '../src/workflow/runner/prune';
import { card, doc, docOfSize, randomDoc, ref, run } from '../src/workflow/runner/testDocs';
import { canonicalBytes, checkWorkflowDocument, MAX_DOCUMENT_BYTES } from '../src/workflow/runner/validate';
import { asDoc, INVALID } from '../src/workflow/workflowDoc';
import { invoke, queueDialog, shoot, useSession, type Host } from './harness';

const session = useSession();

async function project(host: Host, name: string): Promise<string> {
  return (await invoke<ProjectImportResult>(host, 'create_blank_project', { name })).project.id;
}

const stored = (projectId: string) =>
  invoke<{ revision: number; document: Record<string, unknown> }>(session.host, 'canvas_workflow_get', { projectId });

/** Saves `document` over whatever is stored; the back end's refusal text, or null when stored. */
async function save(projectId: string, document: unknown): Promise<string | null> {
  const { revision } = await stored(projectId);
  try {
    await invoke(session.host, 'canvas_workflow_save', { projectId, revision, document });
    return null;
  } catch (e) {
    return (e as Error).message;
  }
}

const verdictOf = (document: unknown) => {
  const v = checkWorkflowDocument(document);
  return v.ok ? null : v.error;
};

/** A project whose document holds an active run (as a window that crashed mid-run leaves it). */
async function projectWithActiveRun(name: string): Promise<string> {
  const id = await project(session.host, name);
  const d = doc([card('g'), card('d', 'instruction', { inputs: { image: [ref('g', 'image')] } })], {
    runs: [
      run('run-1', 'running', ['g', 'd'], {
        steps: { g: { status: 'running', handle: { jobId: '01J00000000000000000000000', turnKey: 'T' } } },
      }),
    ],
  });
  expect(await save(id, d)).toBeNull();
  return id;
}

describe('workflow documents and the guards of active runs', () => {
  it('judges every document as the back end does', async () => {
    const id = await project(session.host, '校验');
    const disagreements: string[] = [];
    let accepted = 0;
    for (let seed = 1; seed <= 400; seed++) {
      const d = randomDoc(seed);
      const page = verdictOf(d);
      const back = await save(id, d);
      if (back === null) accepted++;
      if (page !== back) disagreements.push(`seed ${seed}: page ${page}, back end ${back}`);
    }
    // No run of these documents may stay active for the guards further on.
    expect(await save(id, doc([]))).toBeNull();
    expect(disagreements).toEqual([]);
    // Both verdicts came up often enough for the comparison to mean something.
    expect(accepted).toBeGreaterThan(40);
    expect(accepted).toBeLessThan(360);
  });

  it('measures the size as the back end does, to the byte', async () => {
    const id = await project(session.host, '大小');
    const base = doc([card('a', 'generation', { x: 0.1, y: 1e-7 })], { pad: '' });
    const room = MAX_DOCUMENT_BYTES - canonicalBytes(base);
    // Three-, four-, two- and one-byte characters, so the UTF-8 length is what is measured.
    const pad = '画'.repeat(Math.floor(room / 3) - 4) + '😀'.repeat(2) + 'é'.repeat(2) + 'x'.repeat(room % 3);
    expect(canonicalBytes({ ...base, pad })).toBe(MAX_DOCUMENT_BYTES);
    expect(await save(id, { ...base, pad })).toBeNull();
    expect(await save(id, { ...base, pad: pad + 'x' })).toBe(INVALID);
    // Half a surrogate pair: the back end cannot read the request at all, and the page knows it.
    const broken = { ...base, pad: 'x\udc00' };
    expect(verdictOf(broken)).toBe(INVALID);
    expect(await save(id, broken)).toMatch(/^json: /);
  });

  it('stores a document past the size limit once it is pruned', async () => {
    const id = await project(session.host, '裁剪');
    const big = docOfSize(2_600_000);
    expect(await save(id, big)).toBe(INVALID);
    const kept = pruned(big);
    expect(canonicalBytes(kept)).toBeLessThan(MAX_DOCUMENT_BYTES);
    expect(await save(id, kept)).toBeNull();
    expect(((await stored(id)).document.runs as unknown[]).length).toBe(10);
  });

  it('stops the runs of a project from the deletion dialog, then deletes it', async () => {
    const { page, host } = session;
    const id = await projectWithActiveRun('运行中的项目');
    // The back end itself refuses while the run is active.
    await expect(invoke(host, 'delete_project', { projectId: id, mode: 'keep', confirmation: null })).rejects.toThrow(
      '项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除',
    );

    await page.getByTestId('tab-projects').click();
    const row = page.getByTestId('project-row').filter({ hasText: '运行中的项目' });
    await row.getByRole('button', { name: '删除' }).click();
    const dialog = page.getByTestId('project-delete-dialog');
    const running = dialog.getByTestId('delete-running');
    await expect
      .poll(() => running.locator('span').first().innerText())
      .toBe('项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除');
    expect(await dialog.getByTestId('confirm-project-delete').isEnabled()).toBe(false);
    await running.getByTestId('stop-workflows').waitFor();
    await shoot(page, 'workflow-guards-delete-refused');

    await running.getByTestId('stop-workflows').click();
    await expect.poll(() => dialog.getByTestId('confirm-project-delete').isEnabled()).toBe(true);
    const after = asDoc((await stored(id)).document);
    expect((after.runs as { status: string }[]).map((r) => r.status)).toEqual(['stopped']);
    await shoot(page, 'workflow-guards-delete-stopped');
    await dialog.getByTestId('confirm-project-delete').click();
    await expect.poll(() => dialog.count()).toBe(0);
    const left = await invoke<ProjectSummary[]>(host, 'list_projects');
    expect(left.map((p) => p.id)).not.toContain(id);
  });

  it('stops the runs that hold the data-folder move, and the move can be planned again', async () => {
    const { page, host } = session;
    await projectWithActiveRun('迁移前运行');
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.locator('#settings-library').waitFor();
    const section = page.getByTestId('data-folder');
    const parent = join(host.dir, '新位置');
    mkdirSync(parent);
    await queueDialog(host, parent);
    await section.getByTestId('data-folder-move').click();
    const move = page.getByTestId('move-dialog');
    await move.getByTestId('move-preview').waitFor();
    await move.getByTestId('move-schedule').click();
    const error = move.getByTestId('move-error');
    await expect
      .poll(() => error.locator('span').first().innerText())
      .toMatch(/^暂不能迁移资料目录：(.*、)?工作流 1 项尚未结束，请先完成或取消后重试$/);
    await shoot(page, 'workflow-guards-move-refused');

    await error.getByTestId('stop-workflows').click();
    await expect.poll(() => error.count()).toBe(0);
    await move.getByTestId('move-preview').waitFor();
    // Nothing holds the move any more: it is planned for the next start, which is then put off.
    await move.getByTestId('move-schedule').click();
    const restart = page.getByTestId('restart-dialog');
    await restart.waitFor();
    await restart.getByRole('button', { name: '稍后' }).click();
    await invoke(host, 'file_workspace_move_cancel');
  });
});
