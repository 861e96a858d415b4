// Accounts and providers on the settings screen against the real back end: the cloud sign-in by
// mail link and by WeChat QR through the deep-link route and the fake hosted backend, the Codex
// and Dreamina sections with their fake CLIs, and the ComfyUI card with the fake ComfyUI.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import {
  closeSession,
  deepLink,
  openSession,
  queueDialog,
  shoot,
  unavailable,
  type Session,
  type SessionOptions,
} from './harness';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { startFakeComfy, type FakeComfy } from './fakeComfy';

const FAKES = fileURLToPath(new URL('../../tests/fakes/', import.meta.url));

let session: Session | undefined;
let cloud: FakeCloud | undefined;

afterEach(async (ctx) => {
  if (ctx.task.result?.state === 'fail' && session) await shoot(session.page, `failed-${ctx.task.name.slice(0, 40)}`);
  await closeSession(session);
  cloud?.stop();
  session = cloud = undefined;
});

async function toSettings(page: Page) {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await page.getByTestId('provider-sections').waitFor();
}

/** The settings screen of a new host; `peers` makes its fakes and names its environment. */
async function openSettings(peers: SessionOptions['peers'] = () => {}, seed?: SessionOptions['seed']) {
  session = await openSession({ peers, seed, ready: toSettings });
  return session.page;
}

describe('cloud account', () => {
  it('signs in by mail link and by WeChat QR through the deep link, keeping every token out of the page', async () => {
    cloud = await startFakeCloud();
    const page = await openSettings(() => ({ env: cloud!.hostEnv, args: cloud!.hostArgs }));
    const section = page.getByTestId('account-section');
    await expect.poll(() => section.getByTestId('account-reason').innerText()).toBe('未登录 Quorvelle 账号');

    await section.getByTestId('account-email').fill('  someone@example.com ');
    await section.getByTestId('account-email').press('Enter');
    await section.getByTestId('account-mail-sent').waitFor();
    await shoot(page, 'settings-account-mail-sent');
    await deepLink(session!.host, await cloud.ask('email-link'));
    await expect.poll(() => section.getByTestId('account-name').innerText()).toBe('Tester');
    expect(await section.getByTestId('account-user').innerText()).toContain('someone@example.com');
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-account-signed-in');

    await section.getByTestId('account-logout').click();
    await section.getByTestId('account-wechat').click();
    await section.getByTestId('account-qr-code').waitFor();
    await shoot(page, 'settings-account-wechat-qr');
    // A link of the other kind is refused with the back end's words and the QR code stays usable.
    await deepLink(session!.host, 'quorvelle://auth/callback?code=x&state=y');
    await expect
      .poll(() => section.getByTestId('account-error').innerText())
      .toBe('cloud: 当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录');
    await deepLink(session!.host, await cloud.ask('wechat-link'));
    await expect.poll(() => section.getByTestId('account-name').innerText()).toBe('Tester');

    const secrets = JSON.parse(await cloud.ask('secrets')) as string[];
    expect(secrets.length).toBeGreaterThan(0);
    const html = await page.content();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
    const log = session!.host.log.join('');
    for (const s of secrets) {
      expect(html).not.toContain(s);
      expect(stored).not.toContain(s);
      expect(log).not.toContain(s);
    }
    expect(session!.app.errors).toEqual([]);
  });
});

describe('codex', () => {
  it('shows a CLI without login, signs in through the CLI and out again', async () => {
    const page = await openSettings((fakes) => ({
      env: { QUORVELLE_CODEX_BINARY: join(FAKES, 'codex', 'codex'), FAKE_CODEX_RECORD: join(fakes, 'runs.jsonl') },
    }));
    const section = page.getByTestId('codex-section');
    await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('未登录');
    expect(await section.getByTestId('codex-section-reason').innerText()).toBe(
      'Quorvelle 的 Codex 未登录，请在设置中登录',
    );
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-codex-signed-out');

    await section.getByTestId('codex-login').click();
    await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('已就绪');
    expect(await section.getByTestId('codex-section-reason').count()).toBe(0);
    await shoot(page, 'settings-codex-ready');

    await section.getByTestId('codex-logout').click();
    await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('未登录');
    expect(session!.app.errors).toEqual([]);
  });

  it('shows a running login with its line and stops it quietly on cancel', async () => {
    const page = await openSettings(() => ({
      env: { QUORVELLE_CODEX_BINARY: join(FAKES, 'codex', 'codex'), FAKE_CODEX_LOGIN: 'hang' },
    }));
    const section = page.getByTestId('codex-section');
    await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('未登录');
    await section.getByTestId('codex-login').click();
    await expect
      .poll(() => section.getByTestId('codex-section-progress').innerText())
      .toContain('请在打开的浏览器中登录 ChatGPT…');
    expect(await section.getByTestId('codex-section-state').innerText()).toBe('登录中');
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-codex-login-running');
    await section.getByTestId('codex-cancel').click();
    await section.getByTestId('codex-login').waitFor();
    expect(await section.getByTestId('codex-section-progress').count()).toBe(0);
    expect(await section.getByTestId('codex-section-error').count()).toBe(0);
  });

  it('offers the install when no CLI is found', async () => {
    const page = await openSettings((fakes) => ({
      env: { QUORVELLE_CODEX_BINARY: join(fakes, 'no-codex'), PATH: '/usr/bin:/bin' },
    }));
    const section = page.getByTestId('codex-section');
    await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('未安装');
    expect(await section.getByTestId('codex-section-reason').innerText()).toBe(
      '未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）',
    );
    expect(await section.getByTestId('codex-install').innerText()).toBe('一键安装');
  });
});

describe('dreamina', () => {
  /** The settings screen with the fake Dreamina CLI answering from `scenario`, signed out at first. */
  async function openWithDreamina(scenario: Record<string, unknown>) {
    const page = await openSettings((fakes) => {
      const file = join(fakes, 'scenario.json');
      writeFileSync(file, JSON.stringify({ version: [{ stdout: 'dreamina 1.2.3\n' }], ...scenario }));
      return { env: { QUORVELLE_DREAMINA_BINARY: join(FAKES, 'dreamina', 'dreamina'), FAKE_DREAMINA_SCENARIO: file } };
    });
    const section = page.getByTestId('dreamina-section');
    await expect.poll(() => section.getByTestId('dreamina-section-state').innerText()).toBe('未登录');
    return { page, section };
  }

  it('signs in by device code, then shows the health and the remaining credit', async () => {
    const { page, section } = await openWithDreamina({
      user_credit: [
        { exit: 1, stderr: 'not logged in\n' },
        { stdout: 'log: fetching\n{"total_credit": 88, "user_id": "u-1"}\n' },
      ],
      'login --headless': [
        {
          stdout:
            'verification_uri: https://jimeng.example/device\nuser_code: AB12-CD34\ndevice_code: DEVICECODE123\npoll_interval: 5s\n',
        },
      ],
      'login checklogin': [{ stdout: 'authorized\n' }],
    });
    expect(await section.getByTestId('dreamina-section-reason').innerText()).toBe(
      'Quorvelle 的即梦未登录，请在设置中登录',
    );

    await section.getByTestId('dreamina-device-login').click();
    await expect.poll(() => section.getByTestId('dreamina-user-code').innerText()).toBe('AB12-CD34');
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-dreamina-device-code');
    await section.getByTestId('dreamina-device-done').click();
    await expect.poll(() => section.getByTestId('dreamina-section-state').innerText()).toBe('已就绪');
    await expect.poll(() => section.getByTestId('dreamina-credit').innerText()).toBe('剩余积分：88');
    await shoot(page, 'settings-dreamina-ready');
    expect(session!.app.errors).toEqual([]);
  });

  it('streams the CLI login here and checks the CLI again when it ends', async () => {
    const { page, section } = await openWithDreamina({
      user_credit: [{ exit: 1 }, { stdout: '{"total_credit": 12}' }],
      login: [{ stdout: '请在浏览器中完成登录：https://jimeng.example/login\r\n<b>登录成功</b>' }],
    });
    await section.getByTestId('dreamina-login').click();
    await expect.poll(() => section.getByTestId('dreamina-section-state').innerText()).toBe('已就绪');
    expect(await section.getByTestId('dreamina-login-lines').innerText()).toBe(
      '请在浏览器中完成登录：https://jimeng.example/login\n<b>登录成功</b>',
    );
    await expect.poll(() => section.getByTestId('dreamina-credit').innerText()).toBe('剩余积分：12');
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-dreamina-streamed-login');
  });
});

describe('comfyui', () => {
  let comfy: FakeComfy | undefined;
  afterEach(() => {
    comfy?.stop();
    comfy = undefined;
  });

  it('finds the ComfyUI at the typed address ready, refuses a folder without one, and tells where the OpenAI key comes from', async (ctx) => {
    const fakeCloud = (cloud = await startFakeCloud());
    let endpoint = '';
    const page = await openSettings(
      () => ({
        env: { ...fakeCloud.hostEnv, PATH: `${join(FAKES, 'nvidia_smi')}:${process.env.PATH ?? ''}` },
        args: fakeCloud.hostArgs,
      }),
      async (host) => {
        const missing = await unavailable(host, 'comfy_video_environment');
        if (missing) ctx.skip(`the environment command is not built yet: "${missing}"`);
        // The environment belongs to the signed-in account.
        await signIn(host, fakeCloud);
        comfy = await startFakeComfy();
        endpoint = comfy.endpoint;
      },
    );
    const section = page.getByTestId('comfy-section');
    await section.getByTestId('comfy-message').filter({ hasNotText: '正在检测本机 ComfyUI…' }).waitFor();
    await section.getByTestId('comfy-endpoint-input').fill(endpoint);
    await section.getByTestId('comfy-detect').click();
    await expect.poll(() => section.getByTestId('comfy-message').innerText()).toBe('本机环境已就绪 · 模型与节点可用');
    expect(await section.getByTestId('comfy-endpoint').innerText()).toBe(endpoint);
    expect(await section.getByTestId('comfy-section-state').innerText()).toBe('已就绪');
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-comfy-ready');

    const notComfy = join(session!.fakes, 'not-comfy');
    mkdirSync(notComfy);
    await queueDialog(session!.host, notComfy);
    await section.getByTestId('comfy-select-existing').click();
    await expect
      .poll(() => section.getByTestId('comfy-error').innerText())
      .toBe('所选文件夹未找到 ComfyUI。请选择 Desktop 安装总目录、具体实例目录或便携版目录');
    expect(await section.getByTestId('comfy-message').innerText()).toBe('本机环境已就绪 · 模型与节点可用');

    expect(await page.getByTestId('openai-section').innerText()).toContain('OPENAI_API_KEY');
    await page.getByTestId('openai-section').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-comfy-openai');
    expect(session!.app.errors).toEqual([]);
  });
});
