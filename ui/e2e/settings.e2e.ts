// The settings screen as a person reads it, in Chromium against the real back end: the side index
// that brings each section up and marks the one being read, at two window sizes in both themes;
// the local ComfyUI card detecting without a cloud sign-in; and an update feed that cannot be
// reached, which the log mentions once however often the page asks.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { closeSession, openSession, shoot, type Session } from './harness';
import { startFakeComfy, type FakeComfy } from './fakeComfy';

const FAKES = fileURLToPath(new URL('../../tests/fakes/', import.meta.url));

let session: Session | undefined;
let comfy: FakeComfy | undefined;

afterEach(async (ctx) => {
  if (ctx.task.result?.state === 'fail' && session) await shoot(session.page, `failed-${ctx.task.name.slice(0, 40)}`);
  await closeSession(session);
  comfy?.stop();
  session = comfy = undefined;
});

async function openSettings(env: Record<string, string> = {}): Promise<Page> {
  session = await openSession({
    peers: () => ({ env }),
    ready: async (page) => {
      await page.getByRole('button', { name: '设置', exact: true }).click();
      await page.getByTestId('settings-index').waitFor();
      // The sections below the providers come with the stored settings.
      await page.locator('#settings-screenshot').waitFor();
    },
  });
  return session.page;
}

const INDEX = [
  '版本与更新',
  '账号',
  'Codex',
  '即梦',
  'ComfyUI',
  'OpenAI',
  '外观',
  '素材库',
  '资料目录',
  '图像理解',
  '画布与生成',
  'Agent',
  '截图',
];

describe('settings', () => {
  it('has a side index that stays in view, brings each section up and marks the one being read', async () => {
    const page = await openSettings();
    const index = page.getByTestId('settings-index');
    const entry = (label: string) => index.getByRole('link', { name: label, exact: true });
    const current = () => index.locator('[aria-current="location"]').allInnerTexts();
    const scroller = page.getByTestId('settings-screen');
    /** Where a section's top is, from the top of the scrolled area. */
    const topOf = async (id: string) => {
      const frame = (await scroller.boundingBox())!;
      return (await page.locator(`#${id}`).boundingBox())!.y - frame.y;
    };

    expect(await index.getByRole('link').allInnerTexts()).toEqual(INDEX);
    expect(await current()).toEqual(['版本与更新']);

    for (const size of [
      { width: 1280, height: 800 },
      { width: 1920, height: 1080 },
    ]) {
      await page.setViewportSize(size);
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await scroller.evaluate((el) => el.scrollTo(0, 0));
        await expect.poll(current).toEqual(['版本与更新']);
        await entry('外观').click();
        // The section comes up to the top and its entry is the marked one.
        await expect.poll(() => topOf('settings-appearance')).toBeLessThan(40);
        expect(await topOf('settings-appearance')).toBeGreaterThanOrEqual(0);
        await expect.poll(current).toEqual(['外观']);
        // The index stayed where it was while the page scrolled under it.
        const box = (await index.boundingBox())!;
        expect(box.y).toBeGreaterThanOrEqual(0);
        expect(box.y + box.height).toBeLessThanOrEqual(size.height);
        await shoot(page, `settings-index-${size.width}x${size.height}-${theme}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // The last section cannot reach the top: asked for, it is still the marked one.
    await entry('截图').click();
    await expect.poll(current).toEqual(['截图']);
    expect(await page.locator('#settings-screenshot').isVisible()).toBe(true);
    // Scrolling by hand moves the mark along.
    await scroller.evaluate((el) => el.scrollTo(0, 0));
    await page.mouse.move(900, 400);
    await page.mouse.wheel(0, 1);
    await expect.poll(current).toEqual(['版本与更新']);
    const comfyTop = await topOf('settings-comfy');
    await scroller.evaluate((el, by) => el.scrollBy(0, by), comfyTop - 10);
    await expect.poll(current).toEqual(['ComfyUI']);
    expect(session!.app.errors).toEqual([]);
  });

  it('detects the local ComfyUI without a cloud sign-in', async () => {
    comfy = await startFakeComfy();
    const page = await openSettings({ PATH: `${join(FAKES, 'nvidia_smi')}:${process.env.PATH ?? ''}` });
    const section = page.getByTestId('comfy-section');
    // The first look at this machine answers without an account.
    await section.getByTestId('comfy-message').filter({ hasNotText: '正在检测本机 ComfyUI…' }).waitFor();
    expect(await section.getByTestId('comfy-error').count()).toBe(0);
    expect(await section.getByTestId('comfy-section-state').innerText()).not.toBe('无法检测');
    await section.getByTestId('comfy-endpoint-input').fill(comfy.endpoint);
    await section.getByTestId('comfy-detect').click();
    await expect.poll(() => section.getByTestId('comfy-message').innerText()).toBe('本机环境已就绪 · 模型与节点可用');
    expect(await section.getByTestId('comfy-section-state').innerText()).toBe('已就绪');
    expect(await section.getByTestId('comfy-endpoint').innerText()).toBe(comfy.endpoint);
    // Still signed out: the account card says so.
    await expect
      .poll(() => page.getByTestId('account-section').getByTestId('account-reason').innerText())
      .toBe('未登录 Quorvelle 账号');
    await page.getByRole('link', { name: 'ComfyUI', exact: true }).click();
    await expect
      .poll(() => page.getByTestId('settings-index').locator('[aria-current="location"]').allInnerTexts())
      .toEqual(['ComfyUI']);
    await shoot(page, 'settings-comfy-signed-out');
  });

  it('mentions an update feed it cannot reach once per run, not at every check', async () => {
    const page = await openSettings();
    const button = page.getByTestId('update-button');
    const feedLines = () =>
      session!.host.log
        .join('')
        .split('\n')
        .filter((l) => l.includes('update feed'));
    // The check at start-up has been answered once the button can be pressed again.
    for (let i = 0; i < 3; i++) {
      await expect.poll(() => button.innerText()).toBe('检查更新');
      await button.click();
      await expect.poll(() => page.getByTestId('update-card').innerText()).toContain('检查更新失败：');
    }
    await expect.poll(() => button.innerText()).toBe('检查更新');
    const lines = feedLines();
    expect(lines).toHaveLength(1);
    // Offline is no fault: a line of information, not a warning or an error.
    expect(lines[0]).toMatch(/Z info \S+: update feed .* unreachable/);
  });
});
