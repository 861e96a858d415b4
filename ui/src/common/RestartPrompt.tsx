// The question before a restart, after every pending save has gone through.
import { useRef, useState } from 'react';
import { restartApp } from '../ipc/commands';
import { Modal } from './Modal';
import { reportError } from './notices';
import { flushPendingSaves } from './pendingSaves';
import { restartAfterSaves } from './restart';
import { ErrorText } from './ErrorText';

export function useRestartPrompt(): { ask: (reason: string) => Promise<void>; element: React.ReactNode } {
  const [reason, setReason] = useState<string | null>(null);
  const answer = useRef<((yes: boolean) => void) | null>(null);
  const [error, setError] = useState<string | null>(null);

  const ask = async (why: string) => {
    setError(null);
    const outcome = await restartAfterSaves({
      flush: flushPendingSaves,
      confirm: () =>
        new Promise<boolean>((resolve) => {
          answer.current = resolve;
          setReason(why);
        }),
      restart: () => restartApp(),
    }).catch((e: unknown) => {
      reportError('重新启动失败', e);
      return null;
    });
    if (outcome?.kind === 'save-failed') setError(outcome.text);
  };
  const reply = (yes: boolean) => {
    answer.current?.(yes);
    answer.current = null;
    setReason(null);
  };

  const element = (
    <>
      {error && (
        <div className="error-box" data-testid="restart-error">
          <ErrorText text={error} />
        </div>
      )}
      {reason !== null && (
        <Modal
          title="重新启动 Quorvelle"
          testId="restart-dialog"
          onClose={() => reply(false)}
          actions={
            <>
              <button onClick={() => reply(false)}>稍后</button>
              <button className="primary" data-testid="restart-confirm" onClick={() => reply(true)}>
                立即重新启动
              </button>
            </>
          }
        >
          <p>{reason}</p>
          <p className="muted">所有更改都已保存。</p>
        </Modal>
      )}
    </>
  );
  return { ask, element };
}
