// 模板库 in Chromium against the real back end: an edit refused by a newer save keeps what was
// typed and saves after a reload, a template out to a .json file and back in as a copy or over
// the stored one, and a delete.
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { invoke, queueDialog, shoot, useSession } from './harness';

const FIXTURE = resolve(__dirname, '../../tests/fixtures/workflow_templates/small.json');
type Doc = Record<string, unknown> & { id: string; name: string; revision: number };

const session = useSession({
  seed: async (host) => {
    const doc = JSON.parse(readFileSync(FIXTURE, 'utf8')) as Doc;
    await invoke(host, 'workflow_template_save', { document: doc, expectedRevision: 0 });
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('open-templates').click();
    await page.getByTestId('template-library').waitFor();
  },
});

const stored = () => invoke<Doc[]>(session.host, 'workflow_templates_list');
const library = () => session.page.getByTestId('template-library');

describe('template library', () => {
  it('keeps an edit refused by a newer save, and saves it after a reload', async () => {
    const { page } = session;
    await library().getByTestId('tpl-row').filter({ hasText: '海报' }).click();
    // Another window saves first.
    const [held] = await stored();
    await invoke(session.host, 'workflow_template_save', {
      document: { ...held, description: '别处的修改' },
      expectedRevision: held.revision,
    });
    await library().getByLabel('模板名称').fill('春季海报');
    await library().getByTestId('tpl-save').click();
    await expect.poll(() => library().getByTestId('tpl-error').innerText()).toContain('模板已被修改，请重新打开模板库');
    expect(await library().getByLabel('模板名称').inputValue()).toBe('春季海报');
    await shoot(page, 'templates-conflict');
    await library().getByTestId('tpl-reload').click();
    await library().getByTestId('tpl-save').click();
    await expect.poll(async () => (await stored())[0].name).toBe('春季海报');
    expect((await stored())[0].revision).toBe(3);
  });

  it('exports a template and imports it back as a copy, then over the stored one', async () => {
    const { page } = session;
    const file = join(session.host.dir, 'poster.json');
    await library().getByTestId('tpl-row').first().click();
    await queueDialog(session.host, file);
    await library().getByTestId('tpl-export').click();
    await expect
      .poll(() => {
        try {
          return (JSON.parse(readFileSync(file, 'utf8')) as Doc).id;
        } catch {
          return null;
        }
      })
      .toBe('tpl');

    // The file names a stored id: the page asks.
    const renamed = join(session.host.dir, 'poster-renamed.json');
    writeFileSync(
      renamed,
      JSON.stringify({ ...(JSON.parse(readFileSync(file, 'utf8')) as Doc), name: '文件里的名字' }),
    );
    await library().getByTestId('tpl-import-file').setInputFiles(renamed);
    await page.getByTestId('tpl-import-ask').getByRole('button', { name: '另存为副本' }).click();
    await expect.poll(async () => (await stored()).length).toBe(2);
    const copy = (await stored()).find((d) => d.id !== 'tpl')!;
    expect(copy).toMatchObject({ name: '文件里的名字', revision: 1 });

    await library().getByTestId('tpl-import-file').setInputFiles(renamed);
    await page.getByTestId('tpl-import-ask').getByRole('button', { name: '替换' }).click();
    await expect.poll(async () => (await stored()).find((d) => d.id === 'tpl')?.name).toBe('文件里的名字');
    expect((await stored()).find((d) => d.id === 'tpl')?.revision).toBe(4);
    // The page lists what its own reply brought, which may come after the stored change.
    await expect.poll(() => library().getByTestId('tpl-row').count()).toBe(2);
    await shoot(page, 'templates-library');
  });

  it('deletes a template from the revision it holds', async () => {
    await library().getByTestId('tpl-row').filter({ hasText: '文件里的名字' }).first().click();
    expect(await library().getByLabel('模板名称').inputValue()).toBe('文件里的名字');
    await library().getByTestId('tpl-delete').click();
    await expect.poll(async () => (await stored()).length).toBe(1);
    await expect.poll(() => library().getByTestId('tpl-row').count()).toBe(1);
  });
});
