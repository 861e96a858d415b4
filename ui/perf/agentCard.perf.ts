// An agent card's run with a long story, measured in Chromium against the real back end (run by
// hand, never by ./test): `npm run perf -- agentCard` with QV_TEST_HOST naming a built
// qv-test-host. The fake Codex run is held; the page's progress and result polls are answered
// with 200 events and a 16,000-character result. Printed: the time from each answer arriving to
// its drawing, and the redraws of polls whose answer did not change.
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Route } from 'playwright-core';
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms } from './stats';
import { untilShown } from './untilShown';

const FAKE_CODEX = resolve(__dirname, '../../tests/fakes/codex/codex');
let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

/** The next call of a command, held until answered. */
function hold(app: Browser, cmd: string): Promise<Route> {
  return new Promise((got) => {
    void app.page.route(`**/invoke/${cmd}`, (route) => got(route));
  });
}

it('measures an agent card with 200 progress events and a 16,000-character result', { timeout: 600_000 }, async () => {
  host = await startHost({ QUORVELLE_CODEX_BINARY: FAKE_CODEX, FAKE_CODEX_GATE: '/nonexistent/gate' });
  const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '长故事' });
  const projectId = made.project.id;
  const node = {
    id: 'agent',
    kind: 'agent',
    action: 'describe',
    x: 0,
    y: 0,
    prompt: '写一个长故事',
    provider: 'codex',
    trigger: false,
    outputPorts: [],
    inputs: {},
    outputs: {},
  };
  await invoke(host, 'canvas_workflow_save', {
    projectId,
    revision: 0,
    document: { schema_version: 1, run: null, nodes: [node] },
  });
  app = await openApp(host);
  const { page } = app;
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.getByTestId('tab-projects').click();
  await page.getByTestId('project-row').filter({ hasText: '长故事' }).getByRole('button', { name: '打开' }).click();
  await page.getByTestId('canvas-screen').waitFor();

  const events = Array.from({ length: 200 }, (_, i) => ({
    id: `e${i}`,
    kind: 'tool',
    text: `第 ${i + 1} 步：读取素材并整理要点，准备下一段`,
    status: i === 199 ? 'running' : 'done',
    at: 1_765_000_000_000 + i,
  }));
  const progress = hold(app, 'agent_ds_workflow_progress');
  await page.getByTestId('agent-run').click();
  const first = await progress;
  const eventsMs = await untilShown(page, '[data-testid="agent-events"] li:nth-child(200)', () =>
    first.fulfill({ json: events }),
  );
  // Later polls answer the same events: the card must not be drawn again for them.
  await page.unroute('**/invoke/agent_ds_workflow_progress');
  await page.route('**/invoke/agent_ds_workflow_progress', (r) => r.fulfill({ json: events }));
  const commits = await page.evaluate(async () => {
    let n = 0;
    const list = document.querySelector('[data-testid="agent-events"]')!;
    const seen = new MutationObserver(() => n++);
    seen.observe(list, { childList: true, subtree: true, characterData: true });
    await new Promise((r) => setTimeout(r, 4_500));
    seen.disconnect();
    return n;
  });

  const story = '故事'.repeat(7_999) + '完。';
  const result = hold(app, 'agent_ds_workflow_result');
  const held = await result;
  const requestId = (JSON.parse(held.request().postData() ?? '{}') as { requestId: string }).requestId;
  const resultMs = await untilShown(page, '[data-testid="agent-result"]', () =>
    held.fulfill({ json: { schemaVersion: 1, requestId, text: story } }),
  );
  const shown = await page.getByTestId('agent-result').innerText();
  writeFileSync(join(host.dir, 'story.txt'), shown);
  console.log(
    [
      `200 progress events drawn: ${ms(eventsMs)}`,
      `mutations over 3 unchanged polls: ${commits}`,
      `16,000-character result drawn: ${ms(resultMs)} (${shown.length} characters shown)`,
    ].join('\n'),
  );
});
