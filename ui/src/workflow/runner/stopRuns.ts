// Stopping every active workflow run of a project, from wherever a guard refused: the runs are
// saved "stopped" first (so the guards let go even when no window drives them any more, as after
// a crash), then whatever outside work their steps had started is asked to stop.
import { list, obj, str } from '../../common/payload';
import {
  agentDsWorkflowCancel,
  cancelCodexCreate,
  cancelCodexDescribe,
  cloudAgentCancel,
  comfyVideo,
  listProjects,
  workflowGet,
  workflowSave,
} from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { asDoc, CONFLICT, type WorkflowDoc } from '../workflowDoc';
import { pruned, withInvalidFinishedRunsDropped } from './prune';
import { checkWorkflowDocument, isActiveStatus } from './validate';

/** The refusals of the project deletion, the data-folder move and encapsulation that a stop lifts. */
export const STOP_FIRST = '请先停止项目内的工作流';
export const STOP_BEFORE_ENCAPSULATE = '请先停止当前运行的工作流再封装';
const UNFINISHED = '项目仍有未完成任务（生成 ';
const MOVE_BUSY = '暂不能迁移资料目录：';

/** Whether a refusal text is one that stopping the workflows may lift. */
export function stopMayLift(text: string | null | undefined): boolean {
  if (!text) return false;
  return (
    text === STOP_FIRST ||
    text === STOP_BEFORE_ENCAPSULATE ||
    text.startsWith(UNFINISHED) ||
    (text.startsWith(MOVE_BUSY) && text.includes('工作流'))
  );
}

/** Whether the document has a run the guards count as active (its single run included). */
export function hasActiveRuns(doc: unknown): boolean {
  const d = obj(doc);
  return [...list(d?.runs), d?.run].some((r) => isActiveStatus(obj(r)?.status));
}

/** Whether the project's stored document has an active run. */
export async function projectHasActiveRuns(projectId: string): Promise<boolean> {
  return hasActiveRuns((await workflowGet(projectId)).document);
}

export type Handle = Record<string, unknown>;
/** Asks one step's outside work to stop; the runner's card drivers may stand in for this. */
export type StepCancel = (projectId: string, node: Record<string, unknown> | null, handle: Handle) => Promise<void>;

// A step's outside work, found by the handle saved before it was sent. Layer jobs and profile
// extractions have no cancel; they run to their end and their results are ignored.
export const cancelByHandle: StepCancel = async (projectId, node, handle) => {
  const jobId = str(handle.jobId);
  const waits: Promise<unknown>[] = [];
  if (jobId && handle.turnKey !== undefined) waits.push(cancelCodexCreate(jobId));
  for (const id of list(handle.describeJobIds)) if (typeof id === 'string') waits.push(cancelCodexDescribe(id));
  const requestId = str(handle.requestId);
  if (requestId) waits.push(agentDsWorkflowCancel({ requestId }));
  const cloudRunId = str(handle.cloudRunId);
  if (cloudRunId) waits.push(cloudAgentCancel({ runId: cloudRunId }));
  const comfyId = str(handle.comfyPromptId);
  if (comfyId) waits.push(comfyVideo({ action: 'cancel', projectId, requestId: comfyId, nodeId: str(node?.id) }));
  // Best effort: work that already ended refuses its cancel, which changes nothing.
  await Promise.allSettled(waits);
};

type Stopped = { run: string; nodeId: string; handle: Handle };

/** The document with every active run stopped, and the handles of the steps that were under way. */
export function withRunsStopped(doc: WorkflowDoc): { doc: WorkflowDoc; stopped: Stopped[] } {
  const base = pruned(doc);
  const stopped: Stopped[] = [];
  const runs = list(base.runs).map((r) => {
    const run = obj(r);
    if (!run || !isActiveStatus(run.status)) return r;
    const steps: Record<string, unknown> = {};
    for (const [nodeId, s] of Object.entries(obj(run.steps) ?? {})) {
      const step = obj(s);
      const live = step && (step.status === 'starting' || step.status === 'running' || step.status === 'waiting');
      if (!live) {
        steps[nodeId] = s;
        continue;
      }
      const handle = obj(step.handle);
      if (handle) stopped.push({ run: str(run.id) ?? '', nodeId, handle });
      steps[nodeId] = { ...step, status: 'cancelled' };
    }
    return { ...run, status: 'stopped', steps };
  });
  return { doc: { ...base, runs }, stopped };
}

type Listener = (projectId: string, runIds: string[]) => void;
const listeners = new Set<Listener>();
/** The runner hears of runs stopped from outside, to stop driving them and ignore late results. */
export function onRunsStopped(fn: Listener): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

/** Stops every active run of the project; resolves with how many runs were stopped. */
export async function stopProjectRuns(projectId: string, cancel: StepCancel = cancelByHandle): Promise<number> {
  // Another window may save in between: read again and stop what it saved.
  for (let attempt = 0; ; attempt++) {
    const { revision, document } = await workflowGet(projectId);
    const doc = asDoc(document);
    // The guards also read the single run of older documents, even beside a run list.
    if (!hasActiveRuns(doc)) return 0;
    const runIds = [...list(doc.runs), doc.run]
      .map(obj)
      .filter((r) => r && isActiveStatus(r.status))
      .map((r) => str(r!.id) ?? '');
    const stop = withRunsStopped(doc);
    const { stopped } = stop;
    let next = stop.doc;
    if (!checkWorkflowDocument(next).ok) next = withInvalidFinishedRunsDropped(next);
    const verdict = checkWorkflowDocument(next);
    if (!verdict.ok) throw new Error(verdict.error);
    try {
      await workflowSave(projectId, revision, next);
    } catch (e) {
      if (errorText(e) === CONFLICT && attempt < 3) continue;
      throw e;
    }
    for (const l of listeners) l(projectId, runIds);
    const nodes = new Map(next.nodes.map((n) => [n.id, n]));
    await Promise.allSettled(stopped.map((s) => cancel(projectId, nodes.get(s.nodeId) ?? null, s.handle)));
    return runIds.length;
  }
}

/** Stops the active runs of every project (the data-folder move waits for all of them). */
export async function stopAllRuns(cancel: StepCancel = cancelByHandle): Promise<number> {
  let count = 0;
  for (const p of await listProjects()) count += await stopProjectRuns(p.id, cancel);
  return count;
}
