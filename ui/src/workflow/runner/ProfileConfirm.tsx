// What a visual-profile card offers while its run waits on it: 确认并继续 for the draft the run
// made, or, when a reloaded window found no draft, to extract again or to skip the card.
import { useSyncExternalStore } from 'react';
import { num, str } from '../../common/payload';
import { visualProfileConfirm, visualProfileList } from '../../ipc/commands';
import { workflowSessionFor } from '../workflowDoc';
import { profileOutputs, scopeFolder } from './cards/visualProfile';
import { lastRunOf, useRunner } from './RunControls';
import { WINDOW_ID } from './service';
import { ErrorText } from '../../common/ErrorText';
import { useAction } from '../../common/useAction';

const NONE = () => () => {};
const NULL = () => null;

/** Confirms the draft; one confirmed meanwhile (in the profile panel) is as good. */
async function confirmDraft(profileId: string, scope: string | null): Promise<void> {
  try {
    await visualProfileConfirm({ profileId });
  } catch (e) {
    const versions = scope ? await visualProfileList({ folderId: scopeFolder(scope) }) : [];
    if (versions.find((p) => p.id === profileId)?.status !== 'confirmed') throw e;
  }
}

export function ProfileConfirm(props: { projectId: string | null; nodeId: string }) {
  const runner = useRunner(props.projectId);
  const session = props.projectId ? workflowSessionFor(props.projectId) : null;
  const state = useSyncExternalStore(session?.subscribe ?? NONE, session?.get ?? NULL);
  const { busy, error, run: runAction } = useAction();
  if (!runner || !state) return null;
  const run = lastRunOf(state.doc, props.nodeId);
  const step = run?.steps?.[props.nodeId];
  // Only the window that drives the run decides for it.
  if (!run || run.status !== 'waiting' || step?.status !== 'waiting' || run.driverWindow !== WINDOW_ID) return null;
  const profileId = str(step.handle?.profileId);
  const version = num(step.handle?.version);
  const act = (work: () => Promise<unknown>) => async () => {
    await runAction(work);
  };
  const confirm = act(async () => {
    await confirmDraft(profileId!, str(step.handle?.profileScope));
    await runner.settle(run.id, props.nodeId, profileOutputs(profileId!, version!));
  });
  return (
    <div className="workflow-run-bar nodrag" data-testid="vp-run-wait">
      {profileId && version !== null ? (
        <button className="small-button primary" disabled={busy} onClick={() => void confirm()}>
          确认并继续
        </button>
      ) : (
        <>
          <button className="small-button" disabled={busy} onClick={() => void act(() => runner.resume(run.id))()}>
            重新提炼
          </button>
          <button
            className="small-button"
            disabled={busy}
            onClick={() => void act(() => runner.settle(run.id, props.nodeId, {}))()}
          >
            跳过
          </button>
        </>
      )}
      {error && (
        <span className="error-text small" role="alert" title={error}>
          <ErrorText text={error} />
        </span>
      )}
    </div>
  );
}
