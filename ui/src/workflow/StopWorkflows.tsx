// 停止工作流 beside a refusal that active workflow runs cause: stops them (those of one project,
// or of every project) and lets the screen try again.
import { useState } from 'react';
import { errorText } from '../ipc/transport';
import { stopAllRuns, stopProjectRuns } from './runner/stopRuns';
import { ErrorText } from '../common/ErrorText';

export function StopWorkflows(props: { projectId?: string; onStopped: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stop = () => {
    setBusy(true);
    setError(null);
    const work = props.projectId ? stopProjectRuns(props.projectId) : stopAllRuns();
    work.then(
      () => {
        setBusy(false);
        props.onStopped();
      },
      (e: unknown) => {
        setBusy(false);
        setError(`停止工作流失败：${errorText(e)}`);
      },
    );
  };
  return (
    <span className="stop-workflows">
      <button data-testid="stop-workflows" disabled={busy} onClick={stop}>
        {busy ? '正在停止…' : '停止工作流'}
      </button>
      {error && (
        <span className="error-text" role="alert" data-testid="stop-workflows-error">
          <ErrorText text={error} />
        </span>
      )}
    </span>
  );
}
