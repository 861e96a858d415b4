import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LINKED_COMFY_KEY } from '../common/comfyAddress';
import { installTestBackend } from '../common/testBackend';
import type { ComfyEnvironmentStatus } from '../ipc/types';
import { CodexSection } from './CodexSection';
import { ComfySection } from './ComfySection';
import { DreaminaSection } from './DreaminaSection';

const flush = () => act(async () => {});

/** A promise the test settles by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const MISSING = { ok: false, reason: '未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）' };

describe('codex section', () => {
  it('installs with progress, then shows the health the install replied', async () => {
    const install = deferred<unknown>();
    const b = installTestBackend({ codex_health: () => MISSING, codex_install: () => install.promise });
    render(<CodexSection />);
    await flush();
    expect(screen.getByTestId('codex-section-reason').textContent).toBe(MISSING.reason);
    fireEvent.click(screen.getByTestId('codex-install'));
    act(() => b.emit('codex://setup-progress', { stage: 'install', line: '下载中 42%（17/40 MB）', percent: 42 }));
    const progress = screen.getByTestId('codex-section-progress');
    expect(progress.textContent).toContain('下载中 42%（17/40 MB）');
    expect((progress.querySelector('.bar-fill') as HTMLElement).style.width).toBe('42%');
    expect(screen.queryByTestId('codex-install')).toBeNull();

    await act(async () => install.resolve({ ok: true, reason: '' }));
    expect(screen.queryByTestId('codex-section-progress')).toBeNull();
    expect(screen.getByTestId('codex-section-state').textContent).toBe('已就绪');
    expect(screen.getByTestId('codex-logout')).toBeTruthy();
  });

  it.each<[string, string, string | null]>([
    ['a cancelled login is quiet', 'codex: 已取消', null],
    [
      'a refused logout shows its text',
      'codex: 请先取消正在进行的 Codex 安装或登录，再退出登录',
      // The sentence without the area's prefix, which stays behind 详情.
      '请先取消正在进行的 Codex 安装或登录，再退出登录 详情',
    ],
  ])('%s', async (_name, text, shown) => {
    const login = deferred<unknown>();
    const b = installTestBackend({
      codex_health: () => ({ ok: false, reason: 'Quorvelle 的 Codex 未登录，请在设置中登录' }),
      codex_login: () => login.promise,
      cancel_codex_setup: () => null,
    });
    render(<CodexSection />);
    await flush();
    fireEvent.click(screen.getByTestId('codex-login'));
    act(() => b.emit('codex://setup-progress', { stage: 'login', line: '请在打开的浏览器中登录 ChatGPT…' }));
    expect(screen.getByTestId('codex-section-progress').textContent).toContain('请在打开的浏览器中登录 ChatGPT…');
    fireEvent.click(screen.getByTestId('codex-cancel'));
    await act(async () => login.reject(new Error(text)));
    expect(b.argsOf('cancel_codex_setup')).toHaveLength(1);
    expect(screen.queryByTestId('codex-section-error')?.textContent ?? null).toBe(shown);
  });

  it('asks again when the back end says the health changed', async () => {
    let n = 0;
    const b = installTestBackend({ codex_health: () => (n++ === 0 ? MISSING : { ok: true, reason: '' }) });
    render(<CodexSection />);
    await flush();
    act(() => b.emit('codex://health-changed'));
    await flush();
    expect(screen.getByTestId('codex-section-state').textContent).toBe('已就绪');
    expect(screen.getByTestId('codex-logout')).toBeTruthy();
  });
});

describe('dreamina section', () => {
  const SIGNED_OUT = { ok: false, reason: 'Quorvelle 的即梦未登录，请在设置中登录' };

  it('streams the login lines as text, then checks the CLI itself and shows the credit', async () => {
    let loggedIn = false;
    const b = installTestBackend({
      dreamina_health: () => (loggedIn ? { ok: true, reason: '' } : SIGNED_OUT),
      dreamina_login: () => null,
      dreamina_credit_balance: () => 1234.5,
    });
    render(<DreaminaSection />);
    await flush();
    expect(b.argsOf('dreamina_health')).toEqual([{ force: false }]);
    fireEvent.click(screen.getByTestId('dreamina-login'));
    await flush();
    act(() => b.emit('dreamina://login', '<b>请扫码</b> https://jimeng.example/login'));
    expect(screen.getByTestId('dreamina-login-lines').textContent).toBe('<b>请扫码</b> https://jimeng.example/login');
    expect(document.querySelector('b')).toBeNull();

    loggedIn = true;
    act(() => b.emit('dreamina://login-done'));
    await flush();
    expect(b.argsOf('dreamina_health').at(-1)).toEqual({ force: true });
    // The CLI's last lines stay readable after the login ended.
    expect(screen.getByTestId('dreamina-login-lines').textContent).toBe('<b>请扫码</b> https://jimeng.example/login');
    expect(screen.getByTestId('dreamina-section-state').textContent).toBe('已就绪');
    expect(screen.getByTestId('dreamina-credit').textContent).toBe('剩余积分：1234.5');
  });

  it('signs in by device code: a record without login is shown, the next check succeeds', async () => {
    const checks = [
      { ok: false, reason: '授权未完成（device_code ABCDEFGH…, checklogin exit exit code: 1）| pending' },
      { ok: true, reason: '' },
    ];
    const b = installTestBackend({
      dreamina_health: () => SIGNED_OUT,
      dreamina_login_headless: () => ({
        verification_uri: 'https://jimeng.example/device',
        user_code: 'WXYZ-1234',
        device_code: 'ABCDEFGHIJ',
        poll_interval_secs: 5,
        expires_at: null,
      }),
      dreamina_check_login: () => checks.shift(),
      dreamina_credit_balance: () => {
        throw new Error('即梦: 即梦查询超时，请重试');
      },
      'plugin:shell|open': () => null,
    });
    render(<DreaminaSection />);
    await flush();
    fireEvent.click(screen.getByTestId('dreamina-device-login'));
    await flush();
    expect(screen.getByTestId('dreamina-user-code').textContent).toBe('WXYZ-1234');
    fireEvent.click(screen.getByText('打开授权页面'));
    fireEvent.click(screen.getByTestId('dreamina-device-done'));
    await flush();
    expect(screen.getByTestId('dreamina-section-reason').textContent).toContain('授权未完成');
    expect(screen.getByTestId('dreamina-device')).toBeTruthy();
    fireEvent.click(screen.getByTestId('dreamina-device-done'));
    await flush();
    expect(b.argsOf('dreamina_check_login')).toEqual([{ deviceCode: 'ABCDEFGHIJ' }, { deviceCode: 'ABCDEFGHIJ' }]);
    expect(b.argsOf('plugin:shell|open')).toEqual([{ path: 'https://jimeng.example/device' }]);
    expect(screen.queryByTestId('dreamina-device')).toBeNull();
    expect(screen.getByTestId('dreamina-credit').textContent).toBe('读取积分失败：即梦: 即梦查询超时，请重试');
  });

  it('opens the login in a terminal, says how to finish it, and drops the hint once the check finds the login', async () => {
    let loggedIn = false;
    const b = installTestBackend({
      dreamina_health: () => (loggedIn ? { ok: true, reason: '' } : SIGNED_OUT),
      open_dreamina_login: () => null,
      dreamina_credit_balance: () => 3,
    });
    render(<DreaminaSection />);
    await flush();
    fireEvent.click(screen.getByTestId('dreamina-terminal-login'));
    await flush();
    const hint = '已在终端窗口中打开即梦登录；完成后点「重新检测」。';
    expect(b.argsOf('open_dreamina_login')).toHaveLength(1);
    expect(screen.getByText(hint)).toBeTruthy();
    loggedIn = true;
    fireEvent.click(screen.getByTestId('dreamina-refresh'));
    await flush();
    expect(b.argsOf('dreamina_health').at(-1)).toEqual({ force: true });
    expect(screen.getByTestId('dreamina-section-state').textContent).toBe('已就绪');
    expect(screen.queryByText(hint)).toBeNull();
  });

  it('installs with the share read from the lines; a cancel leaves no error', async () => {
    const install = deferred<unknown>();
    const b = installTestBackend({
      dreamina_health: () => ({ ok: false, reason: '未检测到 dreamina CLI（运行 curl -s https://x/cli | bash 安装）' }),
      dreamina_install: () => install.promise,
      cancel_dreamina_setup: () => null,
    });
    render(<DreaminaSection />);
    await flush();
    fireEvent.click(screen.getByTestId('dreamina-install'));
    act(() => b.emit('dreamina://setup-progress', { line: '下载 30%', stage: 'install' }));
    const bar = screen.getByTestId('dreamina-section-progress').querySelector('.bar-fill') as HTMLElement;
    expect(bar.style.width).toBe('30%');
    fireEvent.click(screen.getByTestId('dreamina-cancel'));
    await act(async () => install.reject(new Error('即梦: 已取消')));
    expect(screen.queryByTestId('dreamina-section-error')).toBeNull();
    expect(screen.getByTestId('dreamina-install')).toBeTruthy();
  });
});

// A failed record from an install is the install's failure: shown as such, with the CLI asked
// again and the install offered again, never taken for a missing login.
describe.each([
  {
    name: 'codex',
    Section: CodexSection,
    health: 'codex_health',
    install: 'codex_install',
    missing: MISSING,
    failure:
      '独立版下载安装失败（https://registry.example: codex: 下载失败: HTTP 404（https://registry.example/-/codex.tgz））',
  },
  {
    name: 'dreamina',
    Section: DreaminaSection,
    health: 'dreamina_health',
    install: 'dreamina_install',
    missing: { ok: false, reason: '未检测到 dreamina CLI（需安装）' },
    failure: 'dreamina 下载完成但无法执行；请重启应用后再试',
  },
])('$name section, an install that answers a failed record', ({ name, Section, health, install, missing, failure }) => {
  it('shows its reason as the failure and offers the install again', async () => {
    const b = installTestBackend({ [health]: () => missing, [install]: () => ({ ok: false, reason: failure }) });
    render(<Section />);
    await flush();
    fireEvent.click(screen.getByTestId(`${name}-install`));
    await flush();
    expect(screen.getByTestId(`${name}-section-error`).textContent).toBe(failure);
    expect(b.argsOf(health)).toHaveLength(2);
    expect(screen.getByTestId(`${name}-section-state`).textContent).toBe('未安装');
    expect(screen.getByTestId(`${name}-section-reason`).textContent).toBe(missing.reason);
    expect(screen.getByTestId(`${name}-install`).textContent).toBe('一键安装');
  });
});

describe('comfyui section', () => {
  const status = (more: Partial<ComfyEnvironmentStatus>): ComfyEnvironmentStatus => ({
    phase: 'missing',
    message: '未发现运行中的 ComfyUI，也未找到已登记的安装',
    endpoint: 'http://127.0.0.1:18188',
    directory: '/data/comfyui',
    canInstall: true,
    installed: false,
    downloadBytes: 30 * 1024 ** 3,
    requiredBytes: 40 * 1024 ** 3,
    completedBytes: 0,
    totalBytes: 30 * 1024 ** 3,
    existing: [],
    ...more,
  });

  it('links an existing folder the user picks, and shows a refusal as the back end wrote it', async () => {
    const b = installTestBackend({
      comfy_video_environment: ({ action }) => {
        if (action === 'select_existing')
          throw new Error('所选文件夹未找到 ComfyUI。请选择 Desktop 安装总目录、具体实例目录或便携版目录');
        return status({});
      },
      'plugin:dialog|open': () => '/home/u/NotComfy',
    });
    render(<ComfySection />);
    await flush();
    expect(screen.getByTestId('comfy-message').textContent).toBe('未发现运行中的 ComfyUI，也未找到已登记的安装');
    expect(screen.getByTestId('comfy-install').textContent).toBe('一键下载并安装');
    fireEvent.click(screen.getByTestId('comfy-select-existing'));
    await flush();
    expect(b.argsOf('comfy_video_environment')).toEqual([
      { action: 'status', endpoint: 'http://127.0.0.1:8188', directory: null, existingDirectory: null },
      {
        action: 'select_existing',
        endpoint: 'http://127.0.0.1:8188',
        directory: null,
        existingDirectory: '/home/u/NotComfy',
      },
    ]);
    expect(screen.getByTestId('comfy-error').textContent).toBe(
      '所选文件夹未找到 ComfyUI。请选择 Desktop 安装总目录、具体实例目录或便携版目录',
    );
    expect(screen.getByTestId('comfy-message').textContent).toBe('未发现运行中的 ComfyUI，也未找到已登记的安装');
  });

  it('shows the download share of a running installation with a cancel', async () => {
    installTestBackend({
      comfy_video_environment: () =>
        status({ phase: 'installing', message: '正在下载 python…', completedBytes: 15 * 1024 ** 3, canInstall: false }),
    });
    render(<ComfySection />);
    await flush();
    const progress = screen.getByTestId('comfy-progress');
    expect(progress.textContent).toContain('15.0 GB / 30.0 GB');
    expect((progress.querySelector('.bar-fill') as HTMLElement).style.width).toBe('50%');
    expect(screen.getByTestId('comfy-cancel')).toBeTruthy();
    expect(screen.queryByTestId('comfy-install')).toBeNull();
  });

  it('starts from the address last found ready, which the prompt cards use too', async () => {
    localStorage.setItem(LINKED_COMFY_KEY, 'http://127.0.0.1:45000');
    try {
      const b = installTestBackend({
        comfy_video_environment: () => status({ phase: 'ready', endpoint: 'http://127.0.0.1:45000' }),
      });
      render(<ComfySection />);
      await flush();
      expect(screen.getByTestId<HTMLInputElement>('comfy-endpoint-input').value).toBe('http://127.0.0.1:45000');
      expect(b.argsOf('comfy_video_environment')).toMatchObject([
        { action: 'status', endpoint: 'http://127.0.0.1:45000' },
      ]);
    } finally {
      localStorage.clear();
    }
  });
});
