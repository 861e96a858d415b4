// 新手引导 end to end in Chromium against the real back end with HOME in a temporary folder: it
// offers itself on the first open of an empty library, makes the sample project, releases the
// pack into Documents, refuses a folder that is not the pack, imports the pack into the project
// and opens its canvas; once seen it stays closed, and settings opens it again.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { CanvasSnapshot } from '../src/ipc/types';
import { invoke, queueDialog, shoot, useSession } from './harness';

let home = '';
const session = useSession({
  guide: true,
  peers: (fakes) => {
    home = fakes;
    return { env: { HOME: fakes, XDG_CONFIG_HOME: join(fakes, '.config') } };
  },
});

const guide = () => session.page.getByTestId('onboarding-guide');

describe('onboarding guide', () => {
  it('makes the sample project and opens the imported canvas', async () => {
    const { page } = session;
    await guide().waitFor();
    await shoot(page, 'onboarding-welcome');
    await guide().getByRole('button', { name: '开始' }).click();
    await guide().getByRole('button', { name: '导入示例画板' }).waitFor();
    const projects = await invoke<{ id: string; name: string }[]>(session.host, 'list_projects');
    const sample = projects.find((p) => p.name === '我的第一次创作')!;
    expect(sample.id).toMatch(/^onboarding-[0-9A-Z]{26}$/);

    // The folder it was released into is not the pack: refused, and the guide stays.
    const released = join(home, 'Documents', 'Quorvelle');
    await queueDialog(session.host, released);
    await guide().getByRole('button', { name: '导入示例画板' }).click();
    await expect.poll(() => guide().getByTestId('onboarding-error').innerText()).toBe('请选择「初始引导」文件夹');
    expect(existsSync(join(released, '初始引导', 'quorvelle-onboarding.json'))).toBe(true);
    await shoot(page, 'onboarding-pack');

    await queueDialog(session.host, join(released, '初始引导'));
    await guide().getByRole('button', { name: '导入示例画板' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    await guide().waitFor({ state: 'detached' });
    expect(await page.getByTestId('canvas-title').innerText()).toBe('我的第一次创作');
    await expect
      .poll(() => page.getByTestId('notice-info').locator('span').allInnerTexts())
      .toContain('已导入 21 个示例素材');
    const snap = await invoke<CanvasSnapshot>(session.host, 'project_canvas_get', { projectId: sample.id });
    expect(snap.threads.length).toBe(14);
    await expect.poll(() => page.locator('.react-flow__node').count()).toBeGreaterThan(0);
    await shoot(page, 'onboarding-canvas');
  });

  it('stays closed once seen, and opens again from settings', async () => {
    const { page } = session;
    await page.reload();
    await page.getByTestId('tab-library').click();
    await page.getByTestId('library-screen').waitFor();
    expect(await guide().count()).toBe(0);
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByTestId('open-onboarding').click();
    await guide().waitFor();
    await page.keyboard.press('Escape');
    await guide().waitFor({ state: 'detached' });
  });
});
