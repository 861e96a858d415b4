// The run buttons and run status, on each workflow card and in the workflow panel. They talk to the
// project's runner, which goes on when these are no longer drawn.
import { createContext, useContext, useSyncExternalStore } from 'react';
import { workflowSessionFor, type WorkflowDoc } from '../workflowDoc';
import { isRunnerRun, orderOf, runsOf } from './plan';
import { runnerFor, WINDOW_ID, type ProjectRunner } from './service';
import { isActiveStatus, type StepStatus, type WorkflowRun } from './types';
import { ErrorText } from '../../common/ErrorText';
import { runName, runTime } from '../names';

/** The thread in focus on the canvas: new runs go on it. */
export const FocusedThreadContext = createContext<string | null>(null);

const RUN_STATUS: Record<string, string> = {
  running: '运行中',
  waiting: '等待处理',
  stopped: '已停止',
  done: '已完成',
  failed: '失败',
};
const STEP_STATUS: Record<StepStatus, string> = {
  pending: '排队中',
  starting: '启动中',
  running: '运行中',
  done: '已完成',
  failed: '失败',
  cancelled: '已取消',
  waiting: '等待处理',
};

export function useRunner(projectId: string | null): ProjectRunner | null {
  const runner = projectId ? runnerFor(projectId) : null;
  useSyncExternalStore(runner?.subscribe ?? NONE, runner?.get ?? NULL);
  return runner;
}
const NONE = () => () => {};
const NULL = () => null;

/** The newest run that takes this card. */
export function lastRunOf(doc: WorkflowDoc, nodeId: string): WorkflowRun | null {
  const runs = runsOf(doc);
  for (let i = runs.length - 1; i >= 0; i--) if (orderOf(runs[i]).includes(nodeId)) return runs[i];
  return null;
}

export function CardRunBar(props: { projectId: string | null; nodeId: string; kind: string }) {
  const runner = useRunner(props.projectId);
  const session = props.projectId ? workflowSessionFor(props.projectId) : null;
  const state = useSyncExternalStore(session?.subscribe ?? NONE, session?.get ?? NULL);
  const focused = useContext(FocusedThreadContext);
  if (!runner || !state || props.kind === 'planner') return null;
  const run = lastRunOf(state.doc, props.nodeId);
  const step = run?.steps?.[props.nodeId];
  const busy = run !== null && isActiveStatus(run.status);
  const live = runner.get().progress[props.nodeId];
  return (
    <div className="workflow-run-bar nodrag" data-testid="workflow-card-run">
      {props.kind !== 'trigger' && (
        <>
          <button
            className="small-button"
            disabled={busy}
            onClick={() => void runner.start('one', props.nodeId, focused)}
          >
            运行此卡
          </button>
          <button
            className="small-button"
            disabled={busy}
            onClick={() => void runner.start('from', props.nodeId, focused)}
          >
            从此运行
          </button>
        </>
      )}
      {step && (
        <span
          className={`small workflow-step-status ${step.status === 'failed' ? 'error-text' : 'muted'}`}
          data-testid="workflow-step-status"
          data-status={step.status}
          title={step.error ?? step.reason}
        >
          {STEP_STATUS[step.status] ?? step.status}
          {step.status === 'failed' && step.error ? `：${step.error}` : ''}
          {step.status === 'waiting' && step.reason ? `：${step.reason}` : ''}
          {live && (step.status === 'starting' || step.status === 'running') ? ` · ${live}` : ''}
        </span>
      )}
    </div>
  );
}

export function RunsSection(props: { projectId: string; doc: WorkflowDoc }) {
  const runner = useRunner(props.projectId)!;
  const focused = useContext(FocusedThreadContext);
  const view = runner.get();
  const all = runsOf(props.doc);
  const runs = all.slice().reverse();
  return (
    <div className="workflow-runs" data-testid="workflow-runs">
      <div className="workflow-run-actions">
        <button className="primary" onClick={() => void runner.start('all', undefined, focused)}>
          运行全部
        </button>
      </div>
      {view.notice && (
        <div className="error-text small" data-testid="workflow-run-notice">
          {view.notice}
        </div>
      )}
      {runs.map((r) => {
        const active = isActiveStatus(r.status);
        const elsewhere = active && r.driverWindow !== undefined && r.driverWindow !== WINDOW_ID;
        const done = orderOf(r).filter((id) => r.steps?.[id]?.status === 'done').length;
        const items = r.loop?.items?.length;
        return (
          <div
            key={r.id}
            className="workflow-run"
            data-testid="workflow-run-row"
            data-status={r.status}
            data-run-id={r.id}
          >
            <span className="workflow-run-status">{RUN_STATUS[r.status] ?? r.status}</span>
            <span className="muted small" title={r.id} data-testid="workflow-run-name">
              {runName(all, r.id)}
              {runTime(r.createdAt) ? `（${runTime(r.createdAt)}）` : ''} · {done}/{orderOf(r).length} 张卡片
              {items ? ` · 第 ${(r.loop?.index ?? 0) + 1}/${items} 项` : ''}
              {elsewhere ? ' · 由另一个窗口运行（只读）' : ''}
            </span>
            {active && !elsewhere && (
              <button className="small-button danger-text" onClick={() => void runner.stop(r.id)}>
                停止
              </button>
            )}
            {isRunnerRun(r) && (r.status === 'stopped' || r.status === 'failed' || r.status === 'waiting') && (
              <button className="small-button" onClick={() => void runner.resume(r.id)}>
                继续
              </button>
            )}
            {r.error && (
              <div className="error-text small">
                <ErrorText text={r.error} />
              </div>
            )}
            {r.notice && <div className="muted small">{r.notice}</div>}
          </div>
        );
      })}
    </div>
  );
}
