// The Dreamina (即梦) CLI: health, remaining credit, install with progress, and its three ways to
// sign in: streamed here, in a terminal window, or by a device code in the browser.
import { useCallback, useEffect, useState } from 'react';
import {
  cancelDreaminaSetup,
  dreaminaCheckLogin,
  dreaminaCreditBalance,
  dreaminaHealth,
  dreaminaInstall,
  dreaminaLogin,
  dreaminaLoginHeadless,
  dreaminaLogout,
  onDreaminaHealthChanged,
  onDreaminaLoginDone,
  onDreaminaLoginLine,
  onDreaminaSetupProgress,
  openDreaminaLogin,
  openUrl,
} from '../ipc/commands';
import { useAction } from '../common/useAction';
import type { CliHealth, DreaminaDeviceLogin } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { healthPill, ProviderCard } from './ProviderCard';
import { cliHealthView, isQuietCancel, useSetupState } from './providerHealth';

// The last lines of a streamed login are enough to follow it; they stay after it ends, so that
// the CLI's last word (a failure, say) can still be read.
const LOGIN_LINES = 12;

export function DreaminaSection() {
  const [health, setHealth] = useState<CliHealth | null>(null);
  const [credit, setCredit] = useState<{ value: number } | { error: string } | null>(null);
  const [setup, dispatch] = useSetupState();
  const [lines, setLines] = useState<string[] | null>(null);
  const [streaming, setStreaming] = useState(false);
  const [device, setDevice] = useState<DreaminaDeviceLogin | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const { busy: working, run } = useAction();

  const check = useCallback((force: boolean) => {
    dreaminaHealth(force).then(setHealth, (e) => setHealth({ ok: false, reason: errorText(e) }));
  }, []);

  // Asks the CLI itself rather than the record it answered a moment ago.
  const recheck = useCallback(() => {
    setHealth(null);
    check(true);
  }, [check]);

  useEffect(() => {
    check(false);
    const offs = [
      onDreaminaHealthChanged(() => recheck()),
      onDreaminaSetupProgress(({ payload }) => dispatch({ type: 'progress', event: payload })),
      onDreaminaLoginLine(({ payload }) => setLines((l) => [...(l ?? []), String(payload)].slice(-LOGIN_LINES))),
      onDreaminaLoginDone(() => {
        setStreaming(false);
        recheck();
      }),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()));
  }, [check, recheck, dispatch]);

  useEffect(() => {
    if (!health?.ok) return;
    dreaminaCreditBalance().then(
      (value) => setCredit({ value }),
      (e) => setCredit({ error: errorText(e) }),
    );
  }, [health]);

  /** A step of a login or sign-out: its failure shows under the card, its note above the actions. */
  const step = async (call: () => Promise<void>) => {
    setNote(null);
    if (!streaming) setLines(null);
    dispatch({ type: 'done' });
    await run(call, { onError: (text) => dispatch({ type: 'failed', text }) });
  };

  const install = async () => {
    dispatch({ type: 'start', kind: 'install' });
    try {
      const record = await dreaminaInstall();
      if (!record.ok) {
        // The install's own failure (a build that does not run): show it and ask the CLI again.
        dispatch({ type: 'failed', text: record.reason });
        recheck();
        return;
      }
      setHealth(record);
      dispatch({ type: 'done' });
    } catch (e) {
      const text = errorText(e);
      dispatch({ type: 'failed', text });
      if (isQuietCancel(text)) check(false);
    }
  };

  const view = cliHealthView(health);
  const installing = setup.running === 'install';
  return (
    <ProviderCard
      title="即梦 Dreamina"
      testId="dreamina-section"
      pill={
        installing
          ? { tone: 'busy', label: '安装中' }
          : streaming
            ? { tone: 'busy', label: '登录中' }
            : healthPill(view)
      }
      hint="即梦 CLI 的登录只属于 Quorvelle，不影响你在别处的登录。"
      reason={view.reason}
      setup={setup}
    >
      {health?.ok && credit && (
        <p className="provider-figure" data-testid="dreamina-credit">
          {'value' in credit ? `剩余积分：${credit.value}` : `读取积分失败：${credit.error}`}
        </p>
      )}
      {lines && (
        <pre className="login-lines" data-testid="dreamina-login-lines">
          {lines.length ? lines.join('\n') : streaming ? '正在启动即梦登录…' : '即梦登录已结束'}
        </pre>
      )}
      {device && (
        <div className="device-login" data-testid="dreamina-device">
          <p>
            在浏览器中打开授权页面
            {device.user_code && (
              <>
                ，输入验证码 <code data-testid="dreamina-user-code">{device.user_code}</code>
              </>
            )}
            ，完成后回到这里确认。
            {device.expires_at && <small className="muted">（有效期至 {device.expires_at}）</small>}
          </p>
          <div className="card-actions">
            <button
              onClick={() =>
                openUrl(device.verification_uri).catch((e) => setNote(`打开授权页面失败：${errorText(e)}`))
              }
            >
              打开授权页面
            </button>
            <button
              className="primary"
              disabled={working}
              data-testid="dreamina-device-done"
              onClick={() =>
                void step(async () => {
                  const record = await dreaminaCheckLogin(device.device_code);
                  setHealth(record);
                  if (record.ok) setDevice(null);
                })
              }
            >
              {working ? '确认中…' : '我已完成授权'}
            </button>
            <button onClick={() => setDevice(null)}>取消</button>
          </div>
        </div>
      )}
      {/* Once the CLI is ready, a hint about how to finish a login is stale. */}
      {note && !health?.ok && <p className="muted">{note}</p>}
      <div className="card-actions">
        {installing ? (
          <button data-testid="dreamina-cancel" onClick={() => void cancelDreaminaSetup()}>
            取消
          </button>
        ) : (
          <>
            {view.canInstall && (
              <button
                className={view.tone === 'missing' ? 'primary' : ''}
                data-testid="dreamina-install"
                disabled={streaming}
                onClick={() => void install()}
              >
                {view.tone === 'missing' ? '一键安装' : '重新安装'}
              </button>
            )}
            {view.canLogin && !streaming && !device && (
              <>
                <button
                  className="primary"
                  data-testid="dreamina-login"
                  disabled={working}
                  onClick={() =>
                    void step(async () => {
                      setLines([]);
                      setStreaming(true);
                      try {
                        await dreaminaLogin();
                      } catch (e) {
                        setLines(null);
                        setStreaming(false);
                        throw e;
                      }
                    })
                  }
                >
                  登录
                </button>
                <button
                  data-testid="dreamina-terminal-login"
                  disabled={working}
                  onClick={() =>
                    void step(async () => {
                      await openDreaminaLogin();
                      setNote('已在终端窗口中打开即梦登录；完成后点「重新检测」。');
                    })
                  }
                >
                  在终端中登录
                </button>
                <button
                  data-testid="dreamina-device-login"
                  disabled={working}
                  onClick={() => void step(async () => setDevice(await dreaminaLoginHeadless()))}
                >
                  设备码登录
                </button>
              </>
            )}
            {view.canLogout && (
              <button
                data-testid="dreamina-logout"
                disabled={working}
                onClick={() =>
                  void step(async () => {
                    await dreaminaLogout();
                    recheck();
                  })
                }
              >
                退出登录
              </button>
            )}
            <button data-testid="dreamina-refresh" disabled={health === null} onClick={recheck}>
              重新检测
            </button>
          </>
        )}
      </div>
    </ProviderCard>
  );
}
