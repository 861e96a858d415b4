// A burst of 1,000 progress events from one Codex turn, drawn on its prompt card, in Chromium
// against the real back end (run by hand: `npm run perf` with QV_TEST_HOST naming a built
// qv-test-host). Prints the frame rate while the burst lands and the longest frame.
import { afterAll, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { addDraft, codexTurn, openCanvas, Peers } from '../e2e/generationPeers';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';

const EVENTS = 1000;
let host: Host | undefined;
let app: Browser | undefined;
const peers = new Peers();

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
  peers.stop();
});

it('draws a burst of progress events', { timeout: 600_000 }, async () => {
  await peers.start();
  host = await startHost(peers.env());
  await invoke<ProjectImportResult>(host, 'create_blank_project', { name: '进度' });
  app = await openApp(host);
  const { page } = app;
  await openCanvas(page, '进度');
  peers.codexSays(codexTurn(Array.from({ length: EVENTS }, (_, i) => `第 ${i + 1} 段进度`)));
  peers.closeGate();
  await addDraft(page, '一千段进度');
  await page.getByTestId('prompt-input').last().press('Control+Enter');
  const turn = page.locator('.card-prompt:not(:has([data-testid="prompt-draft"]))');
  await turn.getByTestId('prompt-status').filter({ hasText: '生成中' }).waitFor();
  // Frames and card changes are stamped in the page, from before the burst to its end.
  await page.evaluate(() => {
    const w = window as unknown as { frames_: number[]; changes_: number[] };
    w.frames_ = [];
    w.changes_ = [];
    const tick = (t: number) => {
      w.frames_.push(t);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const card = document.querySelector('.card-prompt:not(:has([data-testid="prompt-draft"]))')!;
    new MutationObserver(() => w.changes_.push(performance.now())).observe(card, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  // From the moment the engine may answer until its last word shows on the card.
  await page.evaluate(() => ((window as unknown as { open_: number }).open_ = performance.now()));
  peers.openGate();
  await turn.getByTestId('prompt-status').filter({ hasText: '已完成' }).waitFor({ timeout: 300_000 });
  const { frames, changes, open } = await page.evaluate(() => {
    const w = window as unknown as { frames_: number[]; changes_: number[]; open_: number };
    return { frames: w.frames_, changes: w.changes_, open: w.open_ };
  });
  const start = open;
  const end = changes[changes.length - 1];
  const inBurst = frames.filter((t) => t >= start && t <= end);
  let longest = 0;
  for (let i = 1; i < inBurst.length; i++) longest = Math.max(longest, inBurst[i] - inBurst[i - 1]);
  const seconds = (end - start) / 1000;
  console.log(
    `${EVENTS} progress events: ${(seconds * 1000).toFixed(0)} ms from the engine's start to the card's end, ` +
      `${changes.length} card changes, ` +
      `${(inBurst.length / Math.max(seconds, 1e-3)).toFixed(1)} frames/s, longest frame ${longest.toFixed(1)} ms`,
  );
});
