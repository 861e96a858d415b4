// A workflow loop of 100 items over 3 cards, run by the page against the real back end (run by
// hand: `npm run perf` with QV_TEST_HOST naming a built qv-test-host). Prints the saves per item,
// the final document's size, the frame times while it runs, and the back end's save round trip
// for documents of 0.5, 1 and 2 MB.
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { openCanvas } from '../e2e/generationPeers';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { ms, stats } from './stats';
import { wiredCard } from '../src/workflow/runner/testDocs';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

const card = (id: string, kind: string, inputs: Record<string, unknown[]>, extra: Record<string, unknown> = {}) =>
  wiredCard(id, kind, inputs, { action: 'reuse', ...extra });
const ref = (nodeId: string) => ({ nodeId, portId: 'text' });
type Stored = { revision: number; document: { runs?: { status: string }[] } };

it('runs a 100-item loop of 3 cards', { timeout: 600_000 }, async () => {
  host = await startHost();
  const { project } = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '循环' });
  const rows = Array.from({ length: 100 }, (_, i) => `第 ${i + 1} 行：${'文字'.repeat(20)}`).join('\n');
  const nodes = [
    card('t', 'text', {}, { textSource: 'text-t', prompt: rows }),
    card('l', 'loop', { text: [ref('t')] }, { loopMode: 'rows' }),
    card('a', 'instruction', { text: [ref('l')] }),
    card('b', 'instruction', { text: [ref('a')] }),
    card('c', 'instruction', { text: [ref('b')] }),
  ].map((n, i) => ({ ...n, x: i * 380 }));
  await invoke(host, 'canvas_workflow_save', {
    projectId: project.id,
    revision: 0,
    document: { schema_version: 1, nodes, runs: [] },
  });
  app = await openApp(host);
  const { page } = app;
  await openCanvas(page, '循环');
  await page.getByTestId('workflow-toggle').click();
  const before = (await invoke<Stored>(host, 'canvas_workflow_get', { projectId: project.id })).revision;
  await page.evaluate(() => {
    const w = window as unknown as { frames_: number[] };
    w.frames_ = [];
    const tick = (t: number) => {
      w.frames_.push(t);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const started = Date.now();
  await page.getByRole('button', { name: '运行全部' }).click();
  for (;;) {
    const s = await invoke<Stored>(host, 'canvas_workflow_get', { projectId: project.id });
    if (s.document.runs?.[0]?.status === 'done') break;
    if (Date.now() - started > 500_000) throw new Error('the loop did not finish');
    await new Promise((r) => setTimeout(r, 200));
  }
  const took = Date.now() - started;
  const final = await invoke<Stored>(host, 'canvas_workflow_get', { projectId: project.id });
  const frames = await page.evaluate(() => (window as unknown as { frames_: number[] }).frames_);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const f = stats(gaps);
  console.log(
    `100 items × 3 cards: ${took} ms, ${final.revision - before} saves (${((final.revision - before) / 100).toFixed(2)} per item), ` +
      `final document ${JSON.stringify(final.document).length} bytes; frames median ${ms(f.median)}, p95 ${ms(f.p95)}, max ${ms(f.max)}`,
  );

  // The back end's save of bigger documents: free text on the cards makes up the size.
  for (const size of [500_000, 1_000_000, 1_990_000]) {
    const { project: p } = await invoke<ProjectImportResult>(host, 'create_blank_project', { name: `大小${size}` });
    const filler = card('f', 'generation', {}, { notes: 'x'.repeat(size - 400) });
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      await invoke(host, 'canvas_workflow_save', {
        projectId: p.id,
        revision: i,
        document: { schema_version: 1, nodes: [filler], runs: [] },
      });
      times.push(performance.now() - t0);
    }
    const s = stats(times);
    console.log(`save of a ${(size / 1e6).toFixed(1)} MB document: median ${ms(s.median)}, max ${ms(s.max)}`);
  }
});
