// The Codex CLI: whether it runs and is signed in to this program's own profile, its one-click
// install with progress, the sign-in (the CLI opens the browser itself), cancel and sign-out.
import { useCallback, useEffect, useState } from 'react';
import {
  cancelCodexSetup,
  codexHealth,
  codexInstall,
  codexLogin,
  codexLogout,
  onCodexHealthChanged,
  onCodexSetupProgress,
} from '../ipc/commands';
import { useAction } from '../common/useAction';
import type { CliHealth } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { healthPill, ProviderCard } from './ProviderCard';
import { cliHealthView, useSetupState } from './providerHealth';

export function CodexSection() {
  const [health, setHealth] = useState<CliHealth | null>(null);
  const [setup, dispatch] = useSetupState();
  const { busy: loggingOut, run } = useAction();

  const refresh = useCallback(() => {
    codexHealth().then(setHealth, (e) => setHealth({ ok: false, reason: errorText(e) }));
  }, []);

  useEffect(() => {
    refresh();
    const offs = [
      onCodexHealthChanged(() => refresh()),
      onCodexSetupProgress(({ payload }) => dispatch({ type: 'progress', event: payload })),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()));
  }, [refresh, dispatch]);

  const runSetup = async (kind: 'install' | 'login', call: () => Promise<CliHealth>) => {
    dispatch({ type: 'start', kind });
    try {
      const record = await call();
      if (kind === 'install' && !record.ok) {
        // The install's own failure, not the CLI's state: show it, then ask what is there now.
        dispatch({ type: 'failed', text: record.reason });
        refresh();
        return;
      }
      setHealth(record);
      dispatch({ type: 'done' });
    } catch (e) {
      dispatch({ type: 'failed', text: errorText(e) });
    }
  };

  // A refused sign-out shows as the setup's failure, under the card.
  const logout = () =>
    run(
      async () => {
        setHealth(await codexLogout());
        dispatch({ type: 'done' });
      },
      { onError: (text) => dispatch({ type: 'failed', text }) },
    );

  const view = cliHealthView(health);
  const busy = setup.running !== null;
  return (
    <ProviderCard
      title="Codex"
      testId="codex-section"
      pill={busy ? { tone: 'busy', label: setup.running === 'install' ? '安装中' : '登录中' } : healthPill(view)}
      hint="使用 Quorvelle 独立的 Codex 登录，不会读取或改动你自己的 Codex 配置。"
      reason={view.reason}
      setup={setup}
    >
      <div className="card-actions">
        {busy ? (
          <button data-testid="codex-cancel" onClick={() => void cancelCodexSetup()}>
            取消
          </button>
        ) : (
          <>
            {view.canInstall && (
              <button
                className={view.tone === 'missing' ? 'primary' : ''}
                data-testid="codex-install"
                onClick={() => void runSetup('install', codexInstall)}
              >
                {view.tone === 'missing' ? '一键安装' : '重新安装'}
              </button>
            )}
            {view.canLogin && (
              <button className="primary" data-testid="codex-login" onClick={() => void runSetup('login', codexLogin)}>
                登录
              </button>
            )}
            {view.canLogout && (
              <button data-testid="codex-logout" disabled={loggingOut} onClick={() => void logout()}>
                退出登录
              </button>
            )}
            <button data-testid="codex-refresh" disabled={health === null} onClick={refresh}>
              重新检测
            </button>
          </>
        )}
      </div>
    </ProviderCard>
  );
}
