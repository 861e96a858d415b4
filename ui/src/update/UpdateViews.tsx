import { useEffect, useState, useSyncExternalStore } from 'react';
import { Modal, useOtherModalsOpen } from '../common/Modal';
import { appVersion } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { buttonEnabled, buttonLabel, progressPercent, TEXT, type UpdateFlow } from './updateFlow';
import './update.css';

function useFlow(flow: UpdateFlow) {
  return useSyncExternalStore(
    (fn) => flow.subscribe(fn),
    () => flow.snapshot,
  );
}

function Progress({ flow }: { flow: UpdateFlow }) {
  const s = useFlow(flow);
  if (s.state !== 'downloading') return null;
  const pct = progressPercent(s);
  return (
    <div className="update-progress" data-testid="update-progress">
      <div className="bar">
        <div className="bar-fill" style={{ width: `${pct ?? 0}%` }} />
      </div>
      <span>{pct === null ? `已接收 ${(s.received / 1024).toFixed(0)} KB` : `${pct}%`}</span>
    </div>
  );
}

/** The flow's message in one line, with the whole error text folded under it. */
function FlowMessage({ flow, testId }: { flow: UpdateFlow; testId?: string }) {
  const s = useFlow(flow);
  if (!s.message) return null;
  return (
    <div className="flow-message">
      <p className="error-text" data-testid={testId}>
        {s.message}
      </p>
      {s.detail && (
        <details className="raw" data-testid={testId && `${testId}-detail`}>
          <summary>详情</summary>
          <pre>{s.detail}</pre>
        </details>
      )}
    </div>
  );
}

/** The "当前版本" card of the settings screen. */
export function UpdateCard({ flow }: { flow: UpdateFlow }) {
  const s = useFlow(flow);
  const [version, setVersion] = useState<string | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  useEffect(() => {
    appVersion().then(setVersion, (e) => setVersionError(errorText(e)));
  }, []);
  return (
    <section className="card" data-testid="update-card">
      <h3>{TEXT.currentVersion}</h3>
      <div className="version-line">
        <span className="version" data-testid="current-version">
          {version ?? (versionError ? `读取失败：${versionError}` : TEXT.versionLoading)}
        </span>
        {s.state === 'current' && <span className="muted">已是最新版本</span>}
        {s.info && s.state !== 'current' && (
          <span className="muted" data-testid="new-version">
            新版本 {s.info.version}
          </span>
        )}
      </div>
      {s.info?.body && s.state !== 'current' && <p className="release-notes">{s.info.body}</p>}
      <Progress flow={flow} />
      <div className="card-actions">
        <button
          className="primary"
          data-testid="update-button"
          disabled={!buttonEnabled(s.state)}
          onClick={() => flow.press()}
        >
          {buttonLabel(s.state)}
        </button>
      </div>
      <FlowMessage flow={flow} testId="update-message" />
    </section>
  );
}

/** The dialog a start-up check opens when it finds a release; it waits for other dialogs. */
export function UpdateDialog({ flow }: { flow: UpdateFlow }) {
  const s = useFlow(flow);
  const others = useOtherModalsOpen();
  if (!s.dialogOpen || others) return null;
  const canPress = buttonEnabled(s.state) && s.state !== 'idle' && s.state !== 'current';
  return (
    <Modal
      title={TEXT.dialogTitle}
      counted={false}
      onClose={() => flow.dismissDialog()}
      testId="update-dialog"
      actions={
        <>
          <button onClick={() => flow.dismissDialog()}>{flow.dismissLabel()}</button>
          <button className="primary" disabled={!canPress} onClick={() => flow.press()}>
            {buttonLabel(s.state, true)}
          </button>
        </>
      }
    >
      <p>{TEXT.dialogBody}</p>
      {s.info && (
        <p className="muted">
          {s.info.currentVersion} → {s.info.version}
        </p>
      )}
      <Progress flow={flow} />
      <FlowMessage flow={flow} />
    </Modal>
  );
}
