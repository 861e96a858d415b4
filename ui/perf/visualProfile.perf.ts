// A draft of 64 rules, each resting on 500 pictures, opened and edited in the 视觉设定 panel, and
// a 30 MB template file read as the 模板库 reads it (run by hand: `npm run perf` with
// QV_TEST_HOST naming a built qv-test-host). Prints the figures.
import { afterAll, it } from 'vitest';
import { closeApp, invoke, openApp, startHost, stopHost, type Browser, type Host } from '../e2e/harness';
import { stats } from './stats';
import type { VisualProfileDetailReply } from '../src/ipc/types';
import { readTemplateFile } from '../src/templates/templateModel';

let host: Host | undefined;
let app: Browser | undefined;

afterAll(async () => {
  await closeApp(app);
  stopHost(host);
});

it('opens and edits a profile of 64 rules over 500 pictures', { timeout: 600_000 }, async () => {
  host = await startHost();
  const categories = ['composition', 'light', 'palette', 'mood', 'material', 'medium', 'layout'];
  const rules = Array.from({ length: 64 }, (_, i) => ({
    category: categories[i % 7],
    value: `规则 ${i}`,
    polarity: ['must', 'prefer', 'avoid'][i % 3],
  }));
  const share = {
    format: 'quorvelle.visual-profile',
    schemaVersion: 1,
    name: '大设定',
    summary: '',
    sourceVersion: 1,
    rules,
  };
  const made = await invoke<VisualProfileDetailReply>(host, 'visual_profile_import', {
    content: JSON.stringify(share),
  });
  const evidence = Array.from({ length: 500 }, (_, i) => `01HZEVIDENCE${String(i).padStart(14, '0')}`);
  await invoke(host, 'visual_profile_update_draft', {
    profileId: made.id,
    rules: rules.map((r) => ({ ...r, supportingAssetIds: evidence, confirmedByUser: true })),
  });
  await invoke(host, 'create_folder', { name: '任意文件夹', parentId: null });
  app = await openApp(host);
  const { page } = app;
  await page.getByTestId('side-folder').first().getByRole('button').first().click();
  const opens: number[] = [];
  const edits: number[] = [];
  for (let round = 0; round < 5; round++) {
    await page.getByTestId('open-visual-profile').click();
    await page.getByTestId('vp-row').first().waitFor();
    const t0 = performance.now();
    await page.getByTestId('vp-row').first().click();
    await page.getByLabel('规则内容').nth(63).waitFor();
    opens.push(performance.now() - t0);
    // One key into the last rule, timed inside the page until the field shows it.
    for (let k = 0; k < 10; k++) {
      edits.push(
        await page.evaluate(async () => {
          const inputs = document.querySelectorAll<HTMLInputElement>('input[aria-label="规则内容"]');
          const input = inputs[inputs.length - 1];
          input.focus();
          const t = performance.now();
          document.execCommand('insertText', false, 'x');
          await new Promise((r) => requestAnimationFrame(() => r(null)));
          return performance.now() - t;
        }),
      );
    }
    await page.keyboard.press('Escape');
    await page.getByTestId('visual-profile-panel').waitFor({ state: 'detached' });
  }
  console.log(
    `profile 64 rules × 500 pictures: open median ${stats(opens).median.toFixed(0)} ms (max ${Math.max(...opens).toFixed(0)}), ` +
      `key to frame median ${stats(edits).median.toFixed(1)} ms (max ${Math.max(...edits).toFixed(1)})`,
  );
});

it('reads a 30 MB template file', async () => {
  const picture = 'data:image/png;base64,' + 'A'.repeat(1_000_000);
  const doc = {
    id: 'big',
    inputs: Array.from({ length: 30 }, (_, i) => ({ id: `in${i}`, content: { images: [{ dataUrl: picture }] } })),
  };
  const text = JSON.stringify(doc);
  const heap0 = process.memoryUsage().heapUsed;
  const t0 = performance.now();
  const read = await readTemplateFile(new Blob([text]));
  const ms = performance.now() - t0;
  const heap = process.memoryUsage().heapUsed - heap0;
  console.log(
    `template file ${(text.length / 1e6).toFixed(1)} MB read in ${ms.toFixed(0)} ms, heap +${(heap / 1e6).toFixed(0)} MB (${String(read.id)})`,
  );
});
