// The Quorvelle cloud account on the settings screen: who is signed in, and the two ways in
// (a mailed sign-in link, a WeChat QR code), both finished by the quorvelle:// callback.
import { useEffect, useReducer, useState } from 'react';
import { useStore } from '../common/store';
import { useAction } from '../common/useAction';
import {
  cloudLogout,
  cloudStartEmailLogin,
  cloudStartWechatLogin,
  onCloudAuthChanged,
  onCloudAuthError,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { accountStore, loadAccount } from './accountState';
import { accountLine, badgeLetter, INITIAL_LOGIN, loginReducer } from './loginFlow';
import { QrCode } from './QrCode';
import './account.css';
import { ErrorText } from '../common/ErrorText';

function formatExpiry(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString('zh-CN', { hour12: false });
}

export function AccountSection() {
  const snapshot = useStore(accountStore);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [login, dispatch] = useReducer(loginReducer, INITIAL_LOGIN);
  // The typed address stays whatever happens to a start.
  const [email, setEmail] = useState('');
  const { busy: signingOut, error: signOutError, run } = useAction();

  useEffect(() => {
    loadAccount().then(
      () => setLoadError(null),
      (e) => setLoadError(errorText(e)),
    );
    const offs = [
      onCloudAuthChanged(({ payload }) => {
        accountStore.set(payload);
        dispatch({ type: 'auth-changed', snapshot: payload });
      }),
      onCloudAuthError(({ payload }) => dispatch({ type: 'auth-error', text: String(payload) })),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()));
  }, []);

  const sendMail = async () => {
    const attempt = login.attempt + 1;
    dispatch({ type: 'start', method: 'email' });
    try {
      await cloudStartEmailLogin(email);
      dispatch({ type: 'mail-sent', attempt, email: email.trim() });
    } catch (e) {
      dispatch({ type: 'start-failed', attempt, text: errorText(e) });
    }
  };

  const startWechat = async () => {
    const attempt = login.attempt + 1;
    dispatch({ type: 'start', method: 'wechat' });
    try {
      const url = await cloudStartWechatLogin();
      dispatch({ type: 'qr', attempt, url });
    } catch (e) {
      dispatch({ type: 'start-failed', attempt, text: errorText(e) });
    }
  };

  const signOut = () =>
    run(async () => {
      accountStore.set(await cloudLogout());
      dispatch({ type: 'reset' });
    });

  const starting = login.step === 'starting';

  return (
    <section className="card provider" data-testid="account-section">
      <h3>Quorvelle 账号</h3>
      {loadError && (
        <p className="error-text">
          读取账号状态失败：
          <ErrorText text={loadError} />
        </p>
      )}
      {snapshot === null && !loadError && <p className="muted">读取中…</p>}
      {snapshot?.logged_in && (
        <>
          <div className="account-line" data-testid="account-user">
            <span className="account-badge" aria-hidden>
              {badgeLetter(snapshot)}
            </span>
            <span className="setting-text">
              <span data-testid="account-name">{accountLine(snapshot)}</span>
              {snapshot.email && snapshot.email !== accountLine(snapshot) && (
                <small className="muted">{snapshot.email}</small>
              )}
              {snapshot.access_expires_at && (
                <small className="muted">登录有效期至 {formatExpiry(snapshot.access_expires_at)}（到期自动续期）</small>
              )}
            </span>
          </div>
          {signOutError && (
            <p className="error-text">
              <ErrorText text={signOutError} />
            </p>
          )}
          <div className="card-actions">
            <button data-testid="account-logout" disabled={signingOut} onClick={signOut}>
              {signingOut ? '正在退出…' : '退出登录'}
            </button>
          </div>
        </>
      )}
      {snapshot && !snapshot.logged_in && (
        <>
          <p className="muted" data-testid="account-reason">
            {accountLine(snapshot)}
          </p>
          {snapshot.cloud_available && (
            <>
              <div className="setting-row column">
                <span className="setting-text">
                  <span>邮箱登录</span>
                  <small className="muted">我们会发送一封登录邮件，打开其中的链接即可回到 Quorvelle 完成登录。</small>
                </span>
                <form
                  className="inline-form"
                  onSubmit={(e) => {
                    e.preventDefault();
                    if (!starting) void sendMail();
                  }}
                >
                  <input
                    // Plain text: the back end judges the address and says what is wrong with it.
                    type="text"
                    inputMode="email"
                    autoComplete="email"
                    placeholder="name@example.com"
                    data-testid="account-email"
                    value={email}
                    onChange={(e) => setEmail(e.target.value)}
                  />
                  <button className="primary" type="submit" disabled={starting} data-testid="account-send-mail">
                    {starting && login.method === 'email' ? '发送中…' : '发送登录邮件'}
                  </button>
                </form>
              </div>
              <div className="setting-row">
                <span className="setting-text">
                  <span>微信扫码登录</span>
                  <small className="muted">用微信扫描二维码，在手机上确认后自动完成登录。</small>
                </span>
                <button disabled={starting} data-testid="account-wechat" onClick={() => void startWechat()}>
                  {starting && login.method === 'wechat'
                    ? '获取二维码…'
                    : login.step === 'qr'
                      ? '刷新二维码'
                      : '显示二维码'}
                </button>
              </div>
              {login.step === 'mail-sent' && (
                <div className="login-wait" data-testid="account-mail-sent">
                  <span className="spinner" aria-hidden />
                  <span>登录邮件已发送至 {login.email}。请在系统浏览器中打开邮件里最新的登录链接，等待完成登录…</span>
                  <button onClick={() => dispatch({ type: 'reset' })}>取消</button>
                </div>
              )}
              {login.step === 'qr' && (
                <div className="login-qr" data-testid="account-qr">
                  <QrCode text={login.url} testId="account-qr-code" />
                  <div className="login-wait">
                    <span className="spinner" aria-hidden />
                    <span>等待微信扫码确认…</span>
                    <button onClick={() => dispatch({ type: 'reset' })}>取消</button>
                  </div>
                </div>
              )}
              {login.step === 'failed' && (
                <p className="error-text" data-testid="account-error">
                  {login.text}
                </p>
              )}
            </>
          )}
        </>
      )}
    </section>
  );
}
