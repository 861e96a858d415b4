// The agent card's run controls on its workflow card: the channel, the visual profile, 运行 and
// 停止, the live progress, and the result as plain text.
import { useEffect, useSyncExternalStore } from 'react';
import { obj, str } from '../../common/payload';
import { useStore } from '../../common/store';
import { useAction } from '../../common/useAction';
import { ProfilePicker } from '../../visual_profile/ProfilePicker';
import { withNode, type WorkflowDoc } from '../workflowDoc';
import { driversChanged, driverOfNode, resumeAgentRuns, type AgentCardDriver, type AgentLive } from './driver';
import { isRunnerRun, orderOf, runsOf } from '../runner/plan';
import { runnerFor } from '../runner/service';
import { isActiveStatus, type StepRecord } from '../runner/types';
import { agentDepsOf, useAgentCardHost } from './host';
import { AGENT_TRANSPORTS, gatherInputs, transportOf } from './inputs';
import { latestAgentRun, type AgentRun } from './runDoc';

const PHASE_TEXT: Record<AgentLive['phase'], string> = {
  starting: '正在启动…',
  running: '运行中',
  stopping: '正在停止…',
  done: '已完成',
  failed: '失败',
  stopped: '已停止',
};

const NO_SUB = () => () => {};
const NOTHING = () => null;

export function AgentCardPanel(props: { node: Record<string, unknown>; readOnly: boolean }) {
  const host = useAgentCardHost();
  const id = str(props.node.id) ?? '';
  const { busy, error, setError, run: runAction } = useAction();
  const doc = useSyncExternalStore(host?.session.subscribe ?? NO_SUB, () => host?.session.state.doc ?? null);
  const latest = doc ? latestRunOf(doc, id) : null;
  const stored = latest?.kind === 'own' ? latest.run : null;
  const step = latest?.kind === 'workflow' ? latest : null;

  // A run this window does not drive yet (opened or reloaded mid-run) is taken up.
  const active = stored?.status === 'running' ? stored.id : null;
  useStore(driversChanged);
  useEffect(() => {
    if (host && active) resumeAgentRuns(agentDepsOf(host));
  }, [host, active]);
  const found: AgentCardDriver | undefined = host ? driverOfNode(host.projectId, id) : undefined;
  // A driver of an earlier run says nothing about the latest one.
  const driver = found && latest && found.run.id === latest.runId ? found : undefined;
  const live = useSyncExternalStore(driver?.live.subscribe ?? NO_SUB, driver?.live.get ?? NOTHING);
  const phase =
    live?.phase ??
    (stored
      ? ({ running: 'running', done: 'done', failed: 'failed', stopped: 'stopped' } as const)[stored.status]
      : step
        ? step.phase
        : null);
  const running = phase === 'starting' || phase === 'running' || phase === 'stopping';
  const transport = str(props.node.agentTransport) ?? (props.node.agentTransport === undefined ? undefined : '');
  const supported = transport === undefined || transport === 'codex-cli' || transport === 'local-ds';

  const change = (patch: Record<string, unknown>) =>
    host && !props.readOnly && void host.session.edit(edited(host.session.state.doc, id, patch));

  const run = async () => {
    if (!host) return;
    setError(null);
    const now = host.session.state.doc;
    const node = now.nodes.find((n) => n.id === id);
    if (!node) return;
    const inputs = gatherInputs(now, id);
    if (inputs.instruction.trim() === '') {
      setError('请先在提示词里写下要 Agent 做什么');
      return;
    }
    await runAction(async () => {
      // One card is a run of the workflow runner like any other.
      const runner = runnerFor(host.projectId);
      await runner.start('one', id, await host.thread());
      const refused = runner.get().notice;
      if (refused) setError(refused);
    });
  };

  if (!host) return null;
  // After a reload the last result is read from the card's outputs.
  const text = live ? live.text : str(obj(obj(props.node.outputs)?.text)?.text);
  const failure = live?.error ?? stored?.step.error ?? step?.error ?? null;
  return (
    <div className="agent-card nodrag nowheel" data-testid="agent-card">
      <div className="agent-card-controls">
        <div className="agent-card-row">
          <select
            aria-label="Agent 通道"
            value={supported ? transportOf(props.node) : transport}
            disabled={props.readOnly || running}
            onChange={(e) => change({ agentTransport: e.target.value })}
          >
            {Object.entries(AGENT_TRANSPORTS).map(([k, t]) => (
              <option key={k} value={k}>
                {t}
              </option>
            ))}
            {!supported && <option value={transport}>{transport === 'cloud' ? 'Cloud Agent' : transport}</option>}
          </select>
          <ProfilePicker
            value={str(props.node.visualProfileId)}
            disabled={props.readOnly || running}
            testId="agent-profile"
            onChange={(visualProfileId) => change({ visualProfileId })}
          />
        </div>
        <div className="agent-card-row">
          {running ? (
            <button
              className="small-button danger-text"
              data-testid="agent-cancel"
              disabled={phase === 'stopping' || (!driver && !step)}
              onClick={() =>
                // A step of a workflow run stops with its run.
                void (step ? runnerFor(host.projectId).stop(step.runId) : driver?.cancel())
              }
            >
              停止
            </button>
          ) : (
            <button
              className="small-button"
              data-testid="agent-run"
              disabled={busy || !supported || (props.readOnly && !running)}
              title={supported ? undefined : '这种 Agent 由工作流运行'}
              onClick={() => void run()}
            >
              运行
            </button>
          )}
          <span className="muted small" data-testid="agent-status">
            {/* Other channels run only as workflow steps; their state is the step's, above. */}
            {phase ? PHASE_TEXT[phase] : supported ? '未运行' : '由工作流运行'}
            {live?.notice ? ` · ${live.notice}` : ''}
            {live && live.generations > 0 ? ` · 已提交生图 ${live.generations} 次` : ''}
          </span>
        </div>
      </div>
      <div className="agent-card-output">
        {(error ?? failure) && (
          <div className="agent-card-error" data-testid="agent-error">
            {error ?? failure}
          </div>
        )}
        {live && live.events.length > 0 && (
          <ol className="agent-card-events" data-testid="agent-events">
            {live.events.map((e, i) => (
              <li key={`${e.id}:${i}`} className={`agent-event ${e.status}`}>
                {e.text}
              </li>
            ))}
          </ol>
        )}
        {text !== null && (
          <div className="agent-card-result" data-testid="agent-result">
            {text}
          </div>
        )}
        {live && live.assets.length > 0 && (
          <div className="muted small" data-testid="agent-images">
            已放到画布：{live.assets.length} 张图片
          </div>
        )}
      </div>
    </div>
  );
}

type LatestRun =
  | { kind: 'own'; runId: string; run: AgentRun }
  | { kind: 'workflow'; runId: string; phase: AgentLive['phase'] | null; error: string | null };

/** The newest run that took the card: an older one-card run of its own, or a workflow run's step. */
function latestRunOf(doc: WorkflowDoc, id: string): LatestRun | null {
  const runs = runsOf(doc);
  for (let i = runs.length - 1; i >= 0; i--) {
    const r = runs[i];
    if (!orderOf(r).includes(id)) continue;
    if (!isRunnerRun(r)) {
      const own = latestAgentRun({ ...doc, runs: runs.slice(0, i + 1) }, id);
      if (own?.id === r.id) return { kind: 'own', runId: r.id, run: own };
      continue;
    }
    const s = obj(r.steps)?.[id] as StepRecord | undefined;
    if (!s) continue;
    const active = isActiveStatus(r.status);
    const phase: AgentLive['phase'] | null =
      s.status === 'done'
        ? 'done'
        : s.status === 'failed'
          ? 'failed'
          : s.status === 'cancelled'
            ? 'stopped'
            : active && s.status !== 'pending'
              ? 'running'
              : null;
    return { kind: 'workflow', runId: r.id, phase, error: s.error ?? null };
  }
  return null;
}

function edited(doc: WorkflowDoc, id: string, patch: Record<string, unknown>): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === id);
  return n ? withNode(doc, { ...n, ...patch }) : doc;
}
