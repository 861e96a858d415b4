// What the workflow page tests share: a project's workflow laid out and opened with its panel, the
// stored document read back, and 运行全部.
import type { Page } from 'playwright-core';
import { openCanvas } from './generationPeers';
import { invoke, type Session } from './harness';

export type WorkflowNode = Record<string, unknown>;

/** Cards two by two, so each can be seen and clicked beside the workflow panel. */
export const laidOut = (nodes: WorkflowNode[]) =>
  nodes.map((n, i) => ({ ...n, x: (i % 2) * 380, y: Math.floor(i / 2) * 440 }));

/** Stores `nodes` as the project's workflow and opens its canvas with the workflow panel. */
export async function openWorkflow(session: Session, projectId: string, name: string, nodes: WorkflowNode[]) {
  await invoke(session.host, 'canvas_workflow_save', {
    projectId,
    revision: 0,
    document: { schema_version: 1, nodes: laidOut(nodes), runs: [] },
  });
  const back = session.page.getByTestId('canvas-back');
  if (await back.isVisible()) await back.click();
  await openCanvas(session.page, name);
  await session.page.getByTestId('workflow-toggle').click();
  await session.page.getByTestId('workflow-runs').waitFor();
}

/** The workflow document as the back end holds it. */
export const storedWorkflow = async <Doc>(session: Session, projectId: string) =>
  (await invoke<{ revision: number; document: Doc }>(session.host, 'canvas_workflow_get', { projectId })).document;

export const runAll = (page: Page) =>
  page.getByTestId('workflow-runs').getByRole('button', { name: '运行全部' }).click();
