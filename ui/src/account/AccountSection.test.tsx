import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { AuthSnapshot } from '../ipc/types';
import { resetAccountForTests } from './accountState';
import { AccountSection } from './AccountSection';

const OUT: AuthSnapshot = {
  cloud_available: true,
  logged_in: false,
  user_id: null,
  email: null,
  display_name: null,
  avatar_url: null,
  access_expires_at: null,
  reason: '未登录 Quorvelle 账号',
};
const IN: AuthSnapshot = {
  ...OUT,
  logged_in: true,
  user_id: 'user-1',
  email: 'ann@example.com',
  display_name: 'Ann',
  avatar_url: 'https://img.example/a.png',
  access_expires_at: '2026-12-15T01:00:00Z',
  reason: null,
};

beforeEach(() => {
  resetAccountForTests();
  localStorage.clear();
});

const flush = () => act(async () => {});

describe('account section', () => {
  it('redeems the stored login once when signed out, and shows the user it gives', async () => {
    const b = installTestBackend({ cloud_auth_snapshot: () => OUT, cloud_restore_session: () => IN });
    render(<AccountSection />);
    await flush();
    expect(screen.getByTestId('account-name').textContent).toBe('Ann');
    expect(screen.getByTestId('account-user').textContent).toContain('ann@example.com');
    // The avatar is another site's picture: only a letter is drawn.
    expect(document.querySelector('img')).toBeNull();
    expect(b.argsOf('cloud_restore_session')).toHaveLength(1);

    render(<AccountSection />);
    await flush();
    expect(b.argsOf('cloud_restore_session')).toHaveLength(1);
  });

  it.each<[string, AuthSnapshot, string]>([
    ['a failed redeem leaves the user signed out', OUT, '未登录 Quorvelle 账号'],
    [
      'a build without the cloud offers no sign-in',
      { ...OUT, cloud_available: false, reason: '当前版本未配置 Quorvelle Cloud' },
      '当前版本未配置 Quorvelle Cloud',
    ],
  ])('%s', async (_name, snapshot, text) => {
    const b = installTestBackend({
      cloud_auth_snapshot: () => snapshot,
      cloud_restore_session: () => {
        throw new Error('cloud: 登录已失效，请重新登录');
      },
    });
    render(<AccountSection />);
    await flush();
    expect(screen.getByTestId('account-reason').textContent).toBe(text);
    expect(screen.queryByTestId('account-error')).toBeNull();
    expect(b.argsOf('cloud_restore_session')).toHaveLength(snapshot.cloud_available ? 1 : 0);
    expect(screen.queryByTestId('account-email') !== null).toBe(snapshot.cloud_available);
  });

  it('keeps the typed address when the mail is refused, then finishes by the callback', async () => {
    const b = installTestBackend({
      cloud_auth_snapshot: () => OUT,
      cloud_restore_session: () => OUT,
      cloud_start_email_login: ({ email }) => {
        if (email === 'ann') throw new Error('cloud: 请输入有效邮箱');
        return null;
      },
    });
    render(<AccountSection />);
    await flush();
    const input = screen.getByTestId<HTMLInputElement>('account-email');
    fireEvent.change(input, { target: { value: 'ann' } });
    fireEvent.click(screen.getByTestId('account-send-mail'));
    await flush();
    expect(screen.getByTestId('account-error').textContent).toBe('cloud: 请输入有效邮箱');
    expect(input.value).toBe('ann');

    fireEvent.change(input, { target: { value: ' ann@example.com ' } });
    fireEvent.submit(input.closest('form')!);
    await flush();
    expect(b.argsOf('cloud_start_email_login').at(-1)).toEqual({ email: ' ann@example.com ' });
    expect(screen.getByTestId('account-mail-sent').textContent).toContain('ann@example.com');

    act(() => b.emit('cloud://auth-changed', IN));
    expect(screen.getByTestId('account-name').textContent).toBe('Ann');
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
  });

  it('draws the QR code of the reply and shows a refused callback as the back end wrote it', async () => {
    const b = installTestBackend({
      cloud_auth_snapshot: () => OUT,
      cloud_restore_session: () => OUT,
      cloud_start_wechat_login: () => 'https://open.example/connect/qrconnect?appid=x&state=dt_01J<script>',
    });
    render(<AccountSection />);
    await flush();
    fireEvent.click(screen.getByTestId('account-wechat'));
    await flush();
    const qr = screen.getByTestId('account-qr-code');
    expect(qr.querySelector('path')!.getAttribute('d')!.length).toBeGreaterThan(100);
    expect(document.querySelector('script')).toBeNull();

    expect(screen.getByTestId('account-qr').textContent).toContain('等待微信扫码确认');

    act(() => b.emit('cloud://auth-error', 'cloud: 微信登录失败（HTTP 503 Service Unavailable：维护中）'));
    expect(screen.getByTestId('account-error').textContent).toBe(
      'cloud: 微信登录失败（HTTP 503 Service Unavailable：维护中）',
    );
    expect(screen.queryByTestId('account-qr')).toBeNull();
  });
});
