import { describe, expect, it } from 'vitest';
import type { SetupProgress } from '../ipc/types';
import { cliHealthView, IDLE_SETUP, progressPercent, setupReducer, type SetupAction } from './providerHealth';

describe('health record on a provider card', () => {
  const CASES: [string, { ok: boolean; reason: string } | null, string, string, string][] = [
    // name, record, tone, reason shown, actions (install/login/logout)
    ['not yet answered', null, 'checking', '', '---'],
    ['ready', { ok: true, reason: '' }, 'ok', '', 'I-O'],
    [
      'codex missing',
      { ok: false, reason: '未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）' },
      'missing',
      '未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）',
      'I--',
    ],
    [
      'dreamina missing',
      { ok: false, reason: '未检测到 dreamina CLI（运行 curl -s https://x/cli | bash 安装）' },
      'missing',
      '未检测到 dreamina CLI（运行 curl -s https://x/cli | bash 安装）',
      'I--',
    ],
    [
      'codex signed out',
      { ok: false, reason: 'Quorvelle 的 Codex 未登录，请在设置中登录' },
      'signed-out',
      'Quorvelle 的 Codex 未登录，请在设置中登录',
      '-L-',
    ],
    [
      'dreamina signed out',
      { ok: false, reason: 'Quorvelle 的即梦未登录，请在设置中登录' },
      'signed-out',
      'Quorvelle 的即梦未登录，请在设置中登录',
      '-L-',
    ],
    // A failed login replies with the CLI's own words; the user may try again.
    [
      'login exited',
      { ok: false, reason: 'codex login 退出 exit code: 1 | denied' },
      'signed-out',
      'codex login 退出 exit code: 1 | denied',
      '-L-',
    ],
    [
      'device code not yet authorised',
      { ok: false, reason: '授权未完成（device_code abcd1234…, checklogin exit exit code: 1）| wait' },
      'signed-out',
      '授权未完成（device_code abcd1234…, checklogin exit exit code: 1）| wait',
      '-L-',
    ],
  ];
  it.each(CASES)('%s', (_name, record, tone, reason, actions) => {
    const v = cliHealthView(record);
    expect(v.tone).toBe(tone);
    expect(v.reason).toBe(reason);
    expect(`${v.canInstall ? 'I' : '-'}${v.canLogin ? 'L' : '-'}${v.canLogout ? 'O' : '-'}`).toBe(actions);
  });
});

describe('setup progress', () => {
  it.each<[SetupProgress, number | null]>([
    [{ stage: 'install', line: '开始下载，约 40 MB', percent: 0 }, 0],
    [{ stage: 'install', line: '下载中 37%（15/40 MB）', percent: 37 }, 37],
    [{ stage: 'install', line: '正在获取最新版本…', percent: null }, null],
    // The Dreamina install carries its share in the line only.
    [{ stage: 'install', line: '下载 40%' }, 40],
    [{ stage: 'install', line: '下载 https://host/dreamina_cli_beta/dreamina_cli_windows_amd64.exe' }, null],
    [{ stage: 'install', line: '下载完成，验证中…' }, null],
  ])('%j gives %s', (event, percent) => {
    expect(progressPercent(event)).toBe(percent);
  });

  const play = (actions: SetupAction[]) => actions.reduce(setupReducer, IDLE_SETUP);
  const line = (text: string, percent?: number | null): SetupAction => ({
    type: 'progress',
    event: { stage: 'install', line: text, percent },
  });

  it('keeps the bar where it was for lines without a share, and clears at the end', () => {
    const mid = play([
      { type: 'start', kind: 'install' },
      line('开始下载，约 40 MB', 0),
      line('下载中 50%（20/40 MB）', 50),
      line('独立版下载失败，回退 npm 安装…（codex: 下载中断: reset）', null),
    ]);
    expect(mid).toEqual({
      running: 'install',
      line: '独立版下载失败，回退 npm 安装…（codex: 下载中断: reset）',
      percent: 50,
      error: null,
    });
    expect(setupReducer(mid, { type: 'done' })).toEqual(IDLE_SETUP);
  });

  it('shows a failure as the back end wrote it, and a cancel as nothing', () => {
    const started = play([{ type: 'start', kind: 'login' }]);
    expect(setupReducer(started, { type: 'failed', text: 'codex: codex login 超时（300s），请重试' }).error).toBe(
      'codex: codex login 超时（300s），请重试',
    );
    expect(setupReducer(started, { type: 'failed', text: 'codex: 已取消' })).toEqual(IDLE_SETUP);
    expect(setupReducer(started, { type: 'failed', text: '即梦: 已取消' })).toEqual(IDLE_SETUP);
  });

  it('follows an install another window started', () => {
    const s = play([line('下载 30%')]);
    expect(s.running).toBe('install');
    expect(s.percent).toBe(30);
  });

  // Events and replies travel apart: a line of this page's own run may come after its reply.
  it('lets a run known only from its events end when they go quiet, but never its own', () => {
    const late = play([
      { type: 'start', kind: 'install' },
      line('下载中 90%', 90),
      { type: 'done' },
      line('下载中 99%', 99),
    ]);
    expect(late.running).toBe('install');
    expect(setupReducer(late, { type: 'quiet' })).toEqual(IDLE_SETUP);
    const own = play([{ type: 'start', kind: 'install' }, line('下载中 10%', 10)]);
    expect(setupReducer(own, { type: 'quiet' })).toBe(own);
  });

  it('a new start forgets the last failure', () => {
    const s = play([
      { type: 'failed', text: 'x' },
      { type: 'start', kind: 'install' },
    ]);
    expect(s.error).toBeNull();
  });
});
