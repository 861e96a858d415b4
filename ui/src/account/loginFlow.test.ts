import { describe, expect, it } from 'vitest';
import type { AuthSnapshot } from '../ipc/types';
import { accountLine, badgeLetter, INITIAL_LOGIN, loginReducer, type LoginAction, type LoginState } from './loginFlow';

const SIGNED_IN: AuthSnapshot = {
  cloud_available: true,
  logged_in: true,
  user_id: 'u-1',
  email: 'ann@example.com',
  display_name: null,
  avatar_url: null,
  access_expires_at: '2026-12-15T01:00:00Z',
  reason: null,
};
const SIGNED_OUT: AuthSnapshot = {
  ...SIGNED_IN,
  logged_in: false,
  user_id: null,
  email: null,
  access_expires_at: null,
  reason: '未登录 Quorvelle 账号',
};

const play = (actions: LoginAction[]): LoginState => actions.reduce(loginReducer, INITIAL_LOGIN);

describe('cloud sign-in steps', () => {
  const CASES: [string, LoginAction[], Partial<LoginState> & { step: LoginState['step'] }][] = [
    [
      'mail sent, then the link comes back',
      [
        { type: 'start', method: 'email' },
        { type: 'mail-sent', attempt: 1, email: 'a@b' },
        { type: 'auth-changed', snapshot: SIGNED_IN },
      ],
      { step: 'idle' },
    ],
    [
      'mail sent, waits for the link',
      [
        { type: 'start', method: 'email' },
        { type: 'mail-sent', attempt: 1, email: 'a@b' },
      ],
      { step: 'mail-sent', email: 'a@b' },
    ],
    [
      'refused start keeps its text and method',
      [
        { type: 'start', method: 'email' },
        { type: 'start-failed', attempt: 1, text: 'cloud: 请输入有效邮箱' },
      ],
      { step: 'failed', method: 'email', text: 'cloud: 请输入有效邮箱' },
    ],
    [
      'QR shown, scan finishes it',
      [
        { type: 'start', method: 'wechat' },
        { type: 'qr', attempt: 1, url: 'https://open.example/qr?state=dt_1' },
        { type: 'auth-changed', snapshot: SIGNED_IN },
      ],
      { step: 'idle' },
    ],
    [
      'callback refused while the QR waits',
      [
        { type: 'start', method: 'wechat' },
        { type: 'qr', attempt: 1, url: 'u' },
        { type: 'auth-error', text: 'cloud: 微信登录回调 state 不匹配' },
      ],
      { step: 'failed', method: 'wechat', text: 'cloud: 微信登录回调 state 不匹配' },
    ],
    [
      'expired link after the mail',
      [
        { type: 'start', method: 'email' },
        { type: 'mail-sent', attempt: 1, email: 'a@b' },
        { type: 'auth-error', text: 'cloud: 登录请求已过期，请重新发起' },
      ],
      { step: 'failed', method: 'email', text: 'cloud: 登录请求已过期，请重新发起' },
    ],
    // The mail's reply comes after the user already asked for a QR code: the QR stays.
    [
      'late reply of a replaced start',
      [
        { type: 'start', method: 'email' },
        { type: 'start', method: 'wechat' },
        { type: 'qr', attempt: 2, url: 'u2' },
        { type: 'mail-sent', attempt: 1, email: 'a@b' },
        { type: 'start-failed', attempt: 1, text: 'late' },
      ],
      { step: 'qr', url: 'u2' },
    ],
    [
      'reply of a start the user cancelled',
      [{ type: 'start', method: 'wechat' }, { type: 'reset' }, { type: 'qr', attempt: 1, url: 'u' }],
      { step: 'idle' },
    ],
    [
      'a signed-out snapshot ends nothing',
      [
        { type: 'start', method: 'email' },
        { type: 'mail-sent', attempt: 1, email: 'a@b' },
        { type: 'auth-changed', snapshot: SIGNED_OUT },
      ],
      { step: 'mail-sent' },
    ],
  ];
  it.each(CASES)('%s', (_name, actions, expected) => {
    expect(play(actions)).toMatchObject(expected);
  });
});

describe('account line', () => {
  it.each<[Partial<AuthSnapshot>, string, string]>([
    [{}, 'ann@example.com', 'A'],
    [{ display_name: '  安  ' }, '安', '安'],
    [{ display_name: '', email: null }, 'u-1', '?'],
    [{ logged_in: false, reason: '当前版本未配置 Quorvelle Cloud' }, '当前版本未配置 Quorvelle Cloud', 'A'],
  ])('%j', (more, line, letter) => {
    const s = { ...SIGNED_IN, ...more };
    expect(accountLine(s)).toBe(line);
    expect(badgeLetter(s)).toBe(letter);
  });
});
