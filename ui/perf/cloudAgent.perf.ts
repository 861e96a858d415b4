// 100 stored agent runs on one canvas thread, 10 of them still running, in Chromium against the
// real back end signed in to the fake hosted backend (run by hand: `npm run perf` with
// QV_TEST_HOST naming a built qv-test-host). Prints how often each live run was asked for, that
// finished runs were never asked, and the frame times while the page polls.
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { signIn, startFakeCloud, type FakeCloud } from '../e2e/fakeCloud';
import { openCanvas } from '../e2e/generationPeers';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const RUNS = 100;
const LIVE = 10;
const WATCH_MS = 20_000;
let host: Host | undefined;
let app: Browser | undefined;
let cloud: FakeCloud | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  cloud?.stop();
});

const state = (status: string) => ({
  run: { status, progress: 30, current_step: '构图' },
  events: [],
  approvals: [],
  clarifications: [],
  artifacts: [],
});

it('polls 10 live runs among 100 stored ones', { timeout: 600_000 }, async () => {
  cloud = await startFakeCloud();
  host = await startHost(cloud.hostEnv, cloud.hostArgs);
  await signIn(host, cloud);
  const projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '百个 Agent' })).project
    .id;
  const threadId = crypto.randomUUID();
  await invoke(host, 'project_thread_create', {
    value: { id: threadId, projectId, title: '百个运行', origin: 'direct' },
  });
  const settings = await invoke<Record<string, unknown>>(host, 'get_settings');
  await invoke(host, 'update_settings', { settings: { ...settings, agent_mode_enabled: true } });
  const html = {
    viewportWidth: 900,
    viewportHeight: 700,
    deviceScaleFactor: 1,
    captureMode: 'full_page',
    sliceHeight: null,
    overlap: null,
    background: 'opaque',
  };
  for (let i = 1; i <= RUNS; i++) {
    const runId = `agent-run-${i}`;
    await invoke(host, 'cloud_agent_start', {
      intentPrompt: `第 ${i} 个目标`,
      references: [],
      projectId,
      threadId,
      htmlOptions: html,
    });
    // The first 90 finish before the page opens; the last 10 keep running.
    if (i <= RUNS - LIVE) {
      await cloud.agentState(runId, state('succeeded'));
      await invoke(host, 'cloud_agent_get', { runId });
    } else await cloud.agentState(runId, state('running'));
  }

  app = await openApp(host);
  const { page } = app;
  await openCanvas(page, '百个 Agent');
  await page.getByTestId('thread-row').getByRole('button', { name: '百个运行' }).click();
  await page
    .getByTestId('agent-run')
    .nth(RUNS - 1)
    .waitFor();

  const before = (await cloud.requests('/functions/v1/agent-run')).length;
  await page.evaluate(() => {
    const w = window as unknown as { frames_: number[] };
    w.frames_ = [];
    const tick = (t: number) => {
      w.frames_.push(t);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await new Promise((r) => setTimeout(r, WATCH_MS));
  const frames = await page.evaluate(() => (window as unknown as { frames_: number[] }).frames_);
  const bodies = (await cloud.requests('/functions/v1/agent-run'))
    .slice(before)
    .map((b) => JSON.parse(b) as { action: string; runId?: string });
  const perRun = new Map<string, number>();
  for (const b of bodies) if (b.action === 'get' && b.runId) perRun.set(b.runId, (perRun.get(b.runId) ?? 0) + 1);
  const finishedAsked = [...perRun.keys()].filter((id) => Number(id.split('-').pop()) <= RUNS - LIVE).length;
  const counts = [...perRun.values()];
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const f = stats(gaps);
  console.log(
    `${RUNS} runs, ${LIVE} live, watched ${WATCH_MS / 1000} s: ${bodies.length} requests, ` +
      `gets per live run min ${Math.min(...counts)} max ${Math.max(...counts)} ` +
      `(at most ${Math.floor(WATCH_MS / 2500) + 1} allowed), ` +
      `${(bodies.length / LIVE / (WATCH_MS / 1000)).toFixed(2)} requests per run per second, ` +
      `finished runs asked: ${finishedAsked}; frames ${f.n}, median ${ms(f.median)}, p95 ${ms(f.p95)}, max ${ms(f.max)}`,
  );
});
