// A save of the workflow document that failed: retried, or on a conflict reloaded, which drops
// the local changes.
import type { WorkflowSession, WorkflowState } from '../workflow/workflowDoc';
import { ErrorText } from '../common/ErrorText';

export function WorkflowErrorBar({ session, state }: { session: WorkflowSession; state: WorkflowState }) {
  return (
    <div className="save-error" role="alert" data-testid="workflow-error">
      <span>
        <ErrorText text={state.error ?? ''} />
      </span>
      {state.conflict ? (
        <button onClick={() => void session.load()}>重新载入（放弃本地修改）</button>
      ) : (
        <button onClick={() => void session.retry()}>重试</button>
      )}
      {state.conflict && <span className="muted small">重新载入前，修改仍保留在画布上</span>}
    </div>
  );
}
