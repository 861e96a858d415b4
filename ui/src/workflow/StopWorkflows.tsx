// 停止工作流 beside a refusal that active workflow runs cause: stops them (those of one project,
// or of every project) and lets the screen try again.
import { useAction } from '../common/useAction';
import { stopAllRuns, stopProjectRuns } from './runner/stopRuns';
import { ErrorText } from '../common/ErrorText';

export function StopWorkflows(props: { projectId?: string; onStopped: () => void }) {
  const { busy, error, run } = useAction();
  const stop = async () => {
    const stopped = await run(
      async () => {
        await (props.projectId ? stopProjectRuns(props.projectId) : stopAllRuns());
        return true;
      },
      { failed: '停止工作流失败' },
    );
    if (stopped) props.onStopped();
  };
  return (
    <span className="stop-workflows">
      <button data-testid="stop-workflows" disabled={busy} onClick={() => void stop()}>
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
