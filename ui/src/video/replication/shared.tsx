// What the steps of a replication case share: the open project, the case save, a cloud job's
// sending and state.
import { BusyBar } from '../../common/ErrorText';
import { useAction } from '../../common/useAction';
import { convertFileSrc } from '../../ipc/client';
import { videoReplication } from '../../ipc/commands';
import { JOB_STATE, jobRunning, type CaseItem, type Job } from './model';

/** Saves a change of a case; a refused save keeps the change on screen with the reason. */
export type SaveCase = (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;

export interface StepProps {
  item: CaseItem;
  /** The project whose `video_replication` actions the step sends. */
  projectId: string;
  save: SaveCase;
}

export function safeSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

/** Sends a cloud job's creation or resumption; a refusal stays on the step. */
export function useJobSend(projectId: string) {
  const { busy, error, setError, run } = useAction();
  const create = async (data: Record<string, unknown>) => {
    await run(() => videoReplication({ projectId, action: 'create', data }));
  };
  const resume = async (id: string) => {
    await run(() => videoReplication({ projectId, action: 'resume', data: { id } }));
  };
  return { sending: busy, error, setError, create, resume };
}

/** The way on after a failed or interrupted job, and a finished job's text to take over. */
export function JobEnd(props: {
  job: Job | undefined;
  sending: boolean;
  resume: string;
  onResume: () => void;
  result: { text: string; testId: string; label: string; onApply: () => void } | null;
}) {
  const { job, result } = props;
  return (
    <>
      {job && (job.state === 'failed' || job.state === 'interrupted') && (
        <button disabled={props.sending} onClick={props.onResume}>
          {props.resume}
        </button>
      )}
      {result && (
        <>
          <pre className="rep-text" data-testid={result.testId}>
            {result.text}
          </pre>
          <button className="primary" onClick={result.onApply}>
            {result.label}
          </button>
        </>
      )}
    </>
  );
}

/** A cloud job's state as the list last gave it, with a bar while it runs. */
export function JobStatus(props: { job: Job | undefined; testId: string; busy: string }) {
  const { job } = props;
  if (!job) return null;
  return (
    <>
      <p data-testid={props.testId}>
        {JOB_STATE[job.state] ?? job.state}
        {job.message && job.message !== JOB_STATE[job.state] ? `：${job.message}` : ''}
        {job.error ? `（${job.error}）` : ''}
      </p>
      {jobRunning(job) && <BusyBar label={props.busy} />}
    </>
  );
}
