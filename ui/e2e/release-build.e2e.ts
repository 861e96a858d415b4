// What a release build (qv-test-host) leaves out, in Chromium: the development-only agent modes
// are neither offered nor asked of the back end, on the canvas or in the settings. The development
// host's side is in agent-dev-modes.e2e.ts and planner-card.e2e.ts.
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { openCanvas } from './generationPeers';
import { invoke, shootBoth, useSession } from './harness';

const PROJECT = '发布版画板';
// Commands that only a development build answers; a release build refuses each with its gate.
const GATED = /\/invoke\/(agent_ds_chat|local_agent_\w+|agent_z_\w+|agent_ds_workflow_feedback)$/;

const session = useSession({
  seed: async (host) => {
    const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT });
    // A planner card saved by a development build, beside an ordinary one.
    const nodes = [
      wiredCard('G', 'generation', {}, { prompt: '海报', x: 0, y: 0 }),
      wiredCard('P', 'planner', {}, { prompt: '做一张海报', x: 400, y: 0 }),
    ];
    await invoke(host, 'canvas_workflow_save', {
      projectId: made.project.id,
      revision: 0,
      document: { schema_version: 1, nodes, runs: [] },
    });
  },
});

describe('a release build', () => {
  it('opens a canvas and the settings without offering or calling the development-only modes', async () => {
    const { page } = session;
    const gated: string[] = [];
    page.on('request', (r) => {
      if (GATED.test(new URL(r.url()).pathname)) gated.push(new URL(r.url()).pathname);
    });
    await openCanvas(page, PROJECT);
    const generation = page.locator('[data-testid="workflow-card"][data-workflow-id="G"]');
    const planner = page.locator('[data-testid="workflow-card"][data-workflow-id="P"]');
    await generation.waitFor();
    await planner.waitFor();
    const kinds = (card: typeof generation) => card.getByLabel('卡片类型').locator('option').allInnerTexts();
    // A new card can't become a planner here; a stored one keeps its kind and shows no controls.
    expect(await kinds(generation)).not.toContain('规划助手');
    expect(await kinds(planner)).toContain('规划助手');
    expect(await planner.getByTestId('planner-start').count()).toBe(0);
    expect(await page.getByTestId('dev-agent-toggle').count()).toBe(0);

    await page.getByTestId('canvas-back').click();
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const agent = page.locator('#settings-agent');
    await agent.waitFor();
    await agent.scrollIntoViewIfNeeded();
    expect(await agent.locator('.setting-row').allInnerTexts()).toEqual(['启用 Agent 模式']);
    await shootBoth(page, 'release-settings-agent');
    // The canvas above mounted every panel that used to ask; none asked.
    expect(gated).toEqual([]);
  });
});
