// Taking up 10 active workflow runs after a reload (run by hand: `npm run perf` with QV_TEST_HOST
// naming a built qv-test-host). Each run's generation job is running in the fake Codex CLI when the
// page reloads (the back end draws Codex images one at a time, so one draws and nine wait); the
// figures are the time from the reload until the reloaded page drives all 10 runs, and until all
// 10 are done (the fake CLI answers from the moment the reload begins).
import { afterAll, it } from 'vitest';
import { ulid, uuid } from '../src/common/ids';
import type { ProjectImportResult } from '../src/ipc/types';
import { wiredCard } from '../src/workflow/runner/testDocs';
import { codexTurn, openCanvas, Peers, reloadCanvas } from '../e2e/generationPeers';
import { closeApp, invoke, openApp, startHost, stopHost, until, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';

const RUNS = 10;
const ROUNDS = 3;

let host: Host | undefined;
let app: Browser | undefined;
let peers: Peers | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  peers?.stop();
});

type Run = { status: string; driverWindow?: string };
type Stored = { revision: number; document: { nodes: unknown[]; runs?: Run[] } };

it(`takes up ${RUNS} active runs after a reload`, { timeout: 600_000 }, async () => {
  peers = new Peers();
  await peers.start();
  peers.codexSays(codexTurn(['好']));
  host = await startHost(peers.env());
  app = await openApp(host);
  const { page } = app;
  const h = host;
  const drivenAgain: number[] = [];
  const done: number[] = [];

  for (let round = 0; round < ROUNDS; round++) {
    const name = `接管${round}`;
    const { project } = await invoke<ProjectImportResult>(h, 'create_blank_project', { name });
    const projectId = project.id;
    const thread = await invoke<{ id: string }>(h, 'project_thread_create', {
      value: { id: uuid(), projectId, title: '工作流', origin: 'direct' },
    });
    const cards = Array.from({ length: RUNS }, (_, i) => ({
      ...wiredCard(`g${i}`, 'generation', {}, { prompt: `接管${round}-${i}` }),
      x: (i % 5) * 380,
      y: Math.floor(i / 5) * 440,
    }));
    await invoke(h, 'canvas_workflow_save', {
      projectId,
      revision: 0,
      document: { schema_version: 1, nodes: cards, runs: [] },
    });
    const back = page.getByTestId('canvas-back');
    if (await back.isVisible()) await back.click();
    await openCanvas(page, name);

    // Ten runs as a window that then went away left them: each job sent and running.
    peers.closeGate();
    const jobs = cards.map(() => ({ jobId: ulid(), turnKey: ulid() }));
    const sending = jobs.map((j, i) =>
      invoke(h, 'codex_create_image', {
        prompt: `接管${round}-${i}`,
        referenceImages: [],
        projectId,
        threadId: thread.id,
        ...j,
      }).catch(() => null),
    );
    const runs = jobs.map((j, i) => ({
      id: uuid(),
      threadId: thread.id,
      status: 'running',
      order: [`g${i}`],
      steps: { [`g${i}`]: { status: 'running', startedAt: Date.now(), handle: j } },
      lockedNodeIds: [`g${i}`],
      writeNodeIds: [`g${i}`],
      triggerQueue: [],
      driverWindow: 'closed-window',
    }));
    const nodes = cards.map((c, i) => ({
      ...c,
      sessionNodeIds: [`gen-prompt:${jobs[i].jobId}:${jobs[i].turnKey}:0`],
    }));
    const current = await invoke<Stored>(h, 'canvas_workflow_get', { projectId });
    await invoke(h, 'canvas_workflow_save', {
      projectId,
      revision: current.revision,
      document: { schema_version: 1, nodes, runs },
    });
    // The back end draws Codex images one at a time: the first job draws, the others wait their turn.
    await until('every job recorded, the first drawing', async () => {
      const known = await Promise.all(jobs.map((j) => invoke(h, 'agent_ds_workflow_generation_job', j)));
      return known.every((k) => k !== null) && peers!.codexPrompts().some((p) => p.includes(`接管${round}-`));
    });

    const stored = async () => (await invoke<Stored>(h, 'canvas_workflow_get', { projectId })).document.runs ?? [];
    const t0 = performance.now();
    const reloading = reloadCanvas(page, name);
    peers.openGate();
    let taken = 0;
    for (;;) {
      const rs = await stored();
      if (!taken && rs.every((r) => r.driverWindow !== 'closed-window')) taken = performance.now() - t0;
      if (rs.every((r) => r.status === 'done')) break;
      if (performance.now() - t0 > 300_000) throw new Error('the runs were not finished');
      await new Promise((r) => setTimeout(r, 20));
    }
    done.push(performance.now() - t0);
    drivenAgain.push(taken);
    await reloading;
    await Promise.all(sending);
  }
  const a = stats(drivenAgain);
  const b = stats(done);
  console.log(
    `${RUNS} runs taken up after a reload, ${ROUNDS} rounds: all driven again median ${ms(a.median)} (max ${ms(a.max)}), ` +
      `all done median ${ms(b.median)} (max ${ms(b.max)})`,
  );
});
