// What the steps of a replication case share: the action call, the case save, a cloud job's
// sending and state.
import { BusyBar } from '../../common/ErrorText';
import { useAction } from '../../common/useAction';
import { convertFileSrc } from '../../ipc/client';
import { JOB_STATE, jobRunning, type CaseItem, type Job } from './model';

/** One action of `video_replication` for the open project. */
export type Call = <T>(action: string, data?: unknown) => Promise<T>;
/** Saves a change of a case; a refused save keeps the change on screen with the reason. */
export type SaveCase = (c: CaseItem, change: Partial<CaseItem>) => Promise<boolean>;

export interface StepProps {
  item: CaseItem;
  call: Call;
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
export function useJobSend(call: Call) {
  const { busy, error, setError, run } = useAction();
  const send = async (action: 'create' | 'resume', data: Record<string, unknown>) => {
    await run(() => call(action, data));
  };
  return { sending: busy, error, setError, send };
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
