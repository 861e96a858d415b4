// An agent card whose run reports 200 progress events and ends with a 16,000-character result, in
// Chromium against the real back end and the fake Codex CLI (run by hand: `npm run perf --
// agentCard` with QV_TEST_HOST naming a built qv-test-host). The fake prints its events a few at
// a time, as the CLI does. Printed: frame times while the progress arrives, the time from the
// last event to the result drawn, and the page's long tasks over the whole run.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { openCanvas } from '../e2e/generationPeers';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const FAKE_CODEX = resolve(__dirname, '../../tests/fakes/codex/codex');
const EVENTS = 200;
const RESULT_CHARS = 16_000;
const PACE_S = 0.04;
const NODE = 'agent-card-1';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

/** The CLI's output: half tool steps (started, then done), half messages of the agent. */
function cliOutput(): string {
  const lines: unknown[] = [{ type: 'thread.started', thread_id: '0199a0b2-4c1d-7e2f-8a3b-5c6d7e8f9a0b' }];
  for (let i = 0; i < EVENTS / 2; i++) {
    const item = { id: `cmd-${i}`, type: 'command_execution', command: 'ls', exit_code: 0 };
    lines.push({ type: 'item.started', item });
    lines.push({ type: 'item.completed', item });
    const text = `第 ${i + 1} 步：检查素材与构图，整理要点。`.repeat(1 + (i % 4));
    lines.push({ type: 'item.completed', item: { id: `msg-${i}`, type: 'agent_message', text } });
  }
  lines.push({ type: 'turn.completed' });
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

function resultText(): string {
  const line = '这是 Agent 的结果段落，说明画面中的人物、光线与配色，并给出下一步的修改建议。';
  let text = '';
  for (let i = 1; text.length < RESULT_CHARS; i++) text += `${i}. ${line}\n`;
  return text.slice(0, RESULT_CHARS);
}

it('shows 200 progress events and a 16,000-character result', { timeout: 600_000 }, async () => {
  const fakes = mkdtempSync(join(tmpdir(), 'qv-agent-perf-'));
  writeFileSync(join(fakes, 'stdout'), cliOutput());
  const text = resultText();
  host = await startHost({
    QUORVELLE_CODEX_BINARY: FAKE_CODEX,
    FAKE_CODEX_STDOUT_FILE: join(fakes, 'stdout'),
    FAKE_CODEX_STDOUT_PACE: String(PACE_S),
    FAKE_CODEX_RESULT: JSON.stringify({ schemaVersion: 1, requestId: '{id}', text }),
  });
  const made = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '长结果 Agent' });
  await invoke(host, 'canvas_workflow_save', {
    projectId: made.project.id,
    revision: 0,
    document: {
      schema_version: 1,
      run: null,
      nodes: [
        {
          id: NODE,
          kind: 'agent',
          action: 'describe',
          x: 80,
          y: 60,
          prompt: '逐步检查这张画板并写一份详细的说明',
          provider: 'codex',
          trigger: false,
          outputPorts: [],
          inputs: {},
          outputs: {},
        },
      ],
    },
  });

  app = await openApp(host);
  const { page } = app;
  await openCanvas(page, '长结果 Agent');
  const card = page.locator(`[data-testid="workflow-card"][data-workflow-id="${NODE}"]`);
  await card.getByTestId('agent-run').waitFor();

  // Frames, long tasks, and when the progress list and the result were first drawn in full.
  await page.evaluate(
    ({ events, chars }) => {
      const w = window as unknown as {
        __perf: {
          gaps: number[];
          long: number[];
          run: boolean;
          allEvents?: number;
          result?: number;
          firstEvent?: number;
        };
      };
      w.__perf = { gaps: [], long: [], run: true };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__perf.long.push(e.duration);
      }).observe({ type: 'longtask' });
      let prev = 0;
      const frame = (t: number) => {
        const p = w.__perf;
        if (prev && p.firstEvent !== undefined && p.allEvents === undefined) p.gaps.push(t - prev);
        prev = t;
        const shown = document.querySelectorAll('[data-testid="agent-events"] li').length;
        if (shown > 0 && p.firstEvent === undefined) p.firstEvent = t;
        if (shown >= events && p.allEvents === undefined) p.allEvents = t;
        const result = document.querySelector('[data-testid="agent-result"]');
        if (result && (result.textContent ?? '').length >= chars) {
          p.result = t;
          p.run = false;
        }
        if (p.run) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    },
    { events: EVENTS, chars: RESULT_CHARS },
  );
  const clicked = await page.evaluate(() => performance.now());
  await card.getByTestId('agent-run').click();
  await page
    .waitForFunction(() => !(window as unknown as { __perf: { run: boolean } }).__perf.run, null, { timeout: 120_000 })
    .catch(async (e: unknown) => {
      console.log(await card.innerText(), host?.log.slice(-20).join(''));
      throw e;
    });
  const p = await page.evaluate(
    () =>
      (
        window as unknown as {
          __perf: { gaps: number[]; long: number[]; allEvents?: number; result: number; firstEvent?: number };
        }
      ).__perf,
  );
  const shownEvents = await card.locator('[data-testid="agent-events"] li').count();
  const drawnChars = (await card.getByTestId('agent-result').textContent())?.length ?? 0;

  console.log(
    [
      `agent card, ${EVENTS} progress events (${PACE_S * 1000} ms apart in the CLI's output) and a ${RESULT_CHARS}-character result`,
      `运行 → first event drawn ${ms((p.firstEvent ?? NaN) - clicked)}, → all ${EVENTS} drawn ${ms((p.allEvents ?? NaN) - clicked)}, → result drawn ${ms(p.result - clicked)}`,
      `all events drawn → result drawn: ${ms(p.result - (p.allEvents ?? NaN))} (the page asks every 1.5 s)`,
      `frames while progress arrives: ${JSON.stringify(stats(p.gaps))}`,
      `long tasks over the run: ${p.long.length}${p.long.length ? `, longest ${ms(Math.max(...p.long))}` : ''}`,
      `on the card: ${shownEvents} events, ${drawnChars} characters of result`,
    ].join('\n'),
  );
});
