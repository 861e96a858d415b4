// The one-click installs of the Codex and Dreamina CLIs from the settings screen, against the
// real installers pointed at a loopback npm registry and Dreamina download host, and the Dreamina
// login in a terminal window (a fake terminal that runs what it is given).
import { existsSync, mkdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { closeSession, openSession, shoot, type HostSetup, type Session } from './harness';
import { startFakeInstallHosts, type FakeInstallHosts } from './fakeInstallHosts';

const FAKES = fileURLToPath(new URL('../../tests/fakes/', import.meta.url));

let session: Session | undefined;

afterEach(async (ctx) => {
  if (ctx.task.result?.state === 'fail' && session) await shoot(session.page, `failed-${ctx.task.name.slice(0, 40)}`);
  await closeSession(session);
  session = undefined;
});

/** The settings screen of a new host whose fakes `peers` makes in the folder it is given. */
async function openSettings(peers: (fakes: string) => HostSetup | Promise<HostSetup>): Promise<Page> {
  session = await openSession({
    peers,
    ready: async (page) => {
      await page.getByRole('button', { name: '设置', exact: true }).click();
      await page.getByTestId('provider-sections').waitFor();
    },
  });
  return session.page;
}

interface BareMachine {
  home: string;
  hosts: FakeInstallHosts;
  setup: HostSetup;
}

/**
 * A machine without either CLI or npm, whose installers download from the fake hosts: a home, an
 * npm prefix and a PATH of its own that offers only python3 (the fake CLIs are Python scripts),
 * so that nothing outside the test is found, run or written to.
 */
async function bareMachine(fakes: string, env: Record<string, string> = {}): Promise<BareMachine> {
  const home = join(fakes, 'home');
  const bin = join(fakes, 'bin');
  mkdirSync(home);
  mkdirSync(bin);
  symlinkSync('/usr/bin/python3', join(bin, 'python3'));
  const hosts = await startFakeInstallHosts();
  return {
    home,
    hosts,
    setup: {
      env: {
        HOME: home,
        PATH: bin,
        NPM_CONFIG_PREFIX: join(fakes, 'npm-prefix'),
        npm_config_prefix: join(fakes, 'npm-prefix'),
        QUORVELLE_CODEX_BINARY: '',
        QUORVELLE_NPM_BINARY: '',
        QUORVELLE_DREAMINA_BINARY: '',
        ...env,
      },
      args: hosts.hostArgs,
      stop: () => hosts.stop(),
    },
  };
}

/** Records every progress line the section shows from now on; the reader gives them in order. */
async function recordProgress(page: Page, section: string): Promise<() => Promise<string[]>> {
  await page.evaluate((id) => {
    const seen: string[] = [];
    (window as unknown as { __progressSeen: string[] }).__progressSeen = seen;
    const note = () => {
      const text = document.querySelector(`[data-testid="${id}-progress"] .progress-text`)?.textContent;
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, section);
  return () => page.evaluate(() => (window as unknown as { __progressSeen: string[] }).__progressSeen);
}

interface InstallCase {
  name: 'codex' | 'dreamina';
  /** The fake Dreamina CLI's answers, once it is installed. */
  scenario?: Record<string, unknown>;
  /** The back end's words for a download answered with 404. */
  failure: (hosts: FakeInstallHosts) => string;
  /** The progress line while the download waits at the hold, and the lines of its share. */
  waiting: (hosts: FakeInstallHosts) => string;
  share: RegExp;
  /** The section's state once installed; the rest of the way to a ready CLI. */
  installed: string;
  finish: (section: Locator, home: string) => Promise<void>;
}

const INSTALLS: InstallCase[] = [
  {
    name: 'codex',
    failure: (h) => `独立版下载安装失败（${h.registry}: codex: 下载失败: HTTP 404（${h.registry}/-/codex.tgz））`,
    waiting: () => '正在获取最新版本…',
    share: /^下载中 \d+%（\d+\/\d+ MB）$/,
    // The installed CLI runs; this program's own profile has no login yet: it signs in with it.
    installed: '未登录',
    finish: async (section) => {
      await section.getByTestId('codex-login').click();
      await expect.poll(() => section.getByTestId('codex-section-state').innerText()).toBe('已就绪');
    },
  },
  {
    name: 'dreamina',
    scenario: { version: [{ stdout: 'dreamina 1.2.3\n' }], user_credit: [{ stdout: '{"total_credit": 88}' }] },
    // The sentence without the tool's prefix (the section names it), the whole text behind 详情.
    failure: () => '下载失败 HTTP 404 Not Found 详情',
    waiting: (h) => `下载 ${h.dreaminaUrl}`,
    share: /^下载 \d+%$/,
    installed: '已就绪',
    finish: async (section, home) => {
      await expect.poll(() => section.getByTestId('dreamina-credit').innerText()).toBe('剩余积分：88');
      expect(statSync(join(home, 'bin', 'dreamina')).mode & 0o111).not.toBe(0);
    },
  },
];

describe.each(INSTALLS)('$name install', (c) => {
  it('shows a failed download, then installs on the next click with progress', async () => {
    let machine!: BareMachine;
    const page = await openSettings(async (fakes) => {
      const scenario = join(fakes, 'scenario.json');
      writeFileSync(scenario, JSON.stringify(c.scenario ?? {}));
      machine = await bareMachine(fakes, { FAKE_DREAMINA_SCENARIO: scenario });
      return machine.setup;
    });
    const { hosts, home } = machine;
    const section = page.getByTestId(`${c.name}-section`);
    const state = () => section.getByTestId(`${c.name}-section-state`).innerText();
    await expect.poll(state).toBe('未安装');

    await hosts.ask('fail 404');
    await section.getByTestId(`${c.name}-install`).click();
    await expect.poll(() => section.getByTestId(`${c.name}-section-error`).innerText()).toBe(c.failure(hosts));
    await expect.poll(state).toBe('未安装');
    expect(existsSync(join(home, 'bin', 'dreamina'))).toBe(false);
    await section.scrollIntoViewIfNeeded();
    await shoot(page, `settings-${c.name}-install-failed`);

    await hosts.ask('serve');
    await hosts.ask('hold');
    const seen = await recordProgress(page, `${c.name}-section`);
    await section.getByTestId(`${c.name}-install`).click();
    await hosts.ask('waiting');
    await expect.poll(() => section.getByTestId(`${c.name}-section-progress`).innerText()).toBe(c.waiting(hosts));
    expect(await state()).toBe('安装中');
    expect(await section.getByTestId(`${c.name}-section-error`).count()).toBe(0);
    expect(await section.getByTestId(`${c.name}-install`).count()).toBe(0);
    await section.getByTestId(`${c.name}-cancel`).waitFor();
    await shoot(page, `settings-${c.name}-installing`);

    await hosts.ask('release');
    await expect.poll(state).toBe(c.installed);
    expect(await seen()).toContainEqual(expect.stringMatching(c.share));
    await c.finish(section, home);
    await shoot(page, `settings-${c.name}-installed`);
    expect(session!.app.errors).toEqual([]);
  });
});

describe('dreamina terminal login', () => {
  it('runs the login through the launcher in a terminal and shows the login once the CLI reports it', async () => {
    const cli = join(FAKES, 'dreamina', 'dreamina');
    let runs = '';
    let terminal = '';
    const page = await openSettings((fakes) => {
      runs = join(fakes, 'runs.jsonl');
      terminal = join(fakes, 'terminal.rec');
      const scenario = join(fakes, 'scenario.json');
      writeFileSync(
        scenario,
        JSON.stringify({
          version: [{ stdout: 'dreamina 1.2.3\n' }],
          user_credit: [{ exit: 1, stderr: 'not logged in\n' }, { stdout: '{"total_credit": 7}' }],
          login: [{ stdout: '登录成功\n' }],
        }),
      );
      return {
        env: {
          QUORVELLE_DREAMINA_BINARY: cli,
          FAKE_DREAMINA_SCENARIO: scenario,
          FAKE_DREAMINA_RECORD: runs,
          QUORVELLE_TERMINAL: join(FAKES, 'terminal', 'terminal'),
          FAKE_TERMINAL_RECORD: terminal,
          // The shell the window stays open on afterwards: here it ends at once.
          SHELL: '/bin/true',
        },
      };
    });
    const section = page.getByTestId('dreamina-section');
    const state = () => section.getByTestId('dreamina-section-state').innerText();
    await expect.poll(state).toBe('未登录');

    await section.getByTestId('dreamina-terminal-login').click();
    const hint = section.getByText('已在终端窗口中打开即梦登录；完成后点「重新检测」。');
    await hint.waitFor();
    await section.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-dreamina-terminal-opened');
    await expect.poll(() => existsSync(terminal)).toBe(true);
    const argv = readFileSync(terminal, 'utf8').split('\0').slice(0, -1);
    const data = join(session!.host.dir, 'data');
    expect(argv.slice(0, 6)).toEqual(['-e', 'sh', '-c', '"$@"; exec "${SHELL:-sh}"', 'sh', '/usr/bin/env']);
    expect(argv).toContain(`HOME=${join(data, 'cli-profiles', 'dreamina')}`);
    expect(argv).toContain('QUORVELLE_DREAMINA_REGISTRY=Software\\Quorvelle\\CliAuth\\Dreamina');
    expect(argv.slice(-3)).toEqual([expect.stringMatching(/\/cli-launcher$/), cli, 'login']);
    expect(argv.at(-3)!.startsWith(join(data, 'cli-runtime') + '/')).toBe(true);
    expect(argv).not.toContain('--plain');

    // The CLI ran its login in the private profile; then the user asks again.
    const loginRun = async () =>
      existsSync(runs)
        ? readFileSync(runs, 'utf8')
            .trim()
            .split('\n')
            .map((l) => JSON.parse(l) as { key: string; env: Record<string, string> })
            .find((r) => r.key === 'login')
        : undefined;
    await expect.poll(loginRun).toBeDefined();
    expect((await loginRun())!.env.HOME).toBe(join(data, 'cli-profiles', 'dreamina'));
    await section.getByTestId('dreamina-refresh').click();
    await expect.poll(state).toBe('已就绪');
    await expect.poll(() => section.getByTestId('dreamina-credit').innerText()).toBe('剩余积分：7');
    expect(await hint.count()).toBe(0);
    await shoot(page, 'settings-dreamina-terminal-login');
    expect(session!.app.errors).toEqual([]);
  });
});
