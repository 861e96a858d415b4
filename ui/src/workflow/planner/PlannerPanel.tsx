// The planner card's controls (development builds only): 开始规划 and 停止, each draft the agent
// wrote with the app's verdict, and the plan's cards once it is committed and inserted.
import { useSyncExternalStore, useState } from 'react';
import { str } from '../../common/payload';
import { useStore } from '../../common/store';
import { developmentBuild } from '../../ipc/client';
import {
  agentDsWorkflowCancel,
  agentDsWorkflowFeedback,
  agentDsWorkflowResult,
  agentDsWorkflowStart,
} from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { useAgentCardHost } from '../agentCard/host';
import { plannerRunOf, plannersChanged, startPlanner, type PlannerCalls, type PlannerLive } from './plannerRun';

const calls: PlannerCalls = {
  start: (a) => agentDsWorkflowStart(a as Parameters<typeof agentDsWorkflowStart>[0]),
  result: (requestId) => agentDsWorkflowResult({ requestId }),
  feedback: (a) => agentDsWorkflowFeedback(a),
  cancel: (requestId) => agentDsWorkflowCancel({ requestId }),
};

const PHASE_TEXT: Record<PlannerLive['phase'], string> = {
  starting: '正在启动…',
  waiting: '等待方案草稿',
  inserted: '方案已插入',
  failed: '失败',
  stopped: '已停止',
};

const NO_SUB = () => () => {};
const NOTHING = () => null;

export function PlannerPanel(props: { node: Record<string, unknown>; readOnly: boolean }) {
  const host = useAgentCardHost();
  const dev = developmentBuild();
  const [error, setError] = useState<string | null>(null);
  useStore(plannersChanged);
  const id = str(props.node.id) ?? '';
  const run = host ? plannerRunOf(host.projectId, id) : undefined;
  const live = useSyncExternalStore(run?.live.subscribe ?? NO_SUB, run?.live.get ?? NOTHING);
  if (!dev || !host) return null;
  const going = live?.phase === 'starting' || live?.phase === 'waiting';

  const start = () => {
    setError(null);
    try {
      startPlanner(
        {
          calls,
          projectId: host.projectId,
          doc: () => host.session.state.doc,
          commit: (doc) => host.session.commit(doc),
        },
        host.session.state.doc.nodes.find((n) => n.id === id) ?? props.node,
      );
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="agent-card nodrag nowheel" data-testid="planner-card">
      <div className="agent-card-controls">
        <div className="agent-card-row">
          {going ? (
            <button className="small-button danger-text" onClick={() => run?.stop()} data-testid="planner-stop">
              停止
            </button>
          ) : (
            <button className="small-button" disabled={props.readOnly} onClick={start} data-testid="planner-start">
              开始规划
            </button>
          )}
          {live && (
            <span className="muted small" data-testid="planner-status">
              {PHASE_TEXT[live.phase]}
            </span>
          )}
        </div>
      </div>
      <div className="agent-card-output">
        {(error ?? live?.error) && (
          <div className="agent-card-error" data-testid="planner-error">
            {error ?? live?.error}
          </div>
        )}
        {live?.notice && <div className="muted small">{live.notice}</div>}
        {live && live.drafts.length > 0 && (
          <ol className="agent-card-events" data-testid="planner-drafts">
            {live.drafts.map((d, i) => (
              <li key={i} className={d.error ? 'agent-event failed' : 'agent-event done'}>
                草稿 {d.revision}：{d.error ? `未通过：${d.error}` : '校验通过'}
              </li>
            ))}
          </ol>
        )}
        {live?.phase === 'inserted' && (
          <div className="agent-card-result" data-testid="planner-result">
            已插入 {live.inserted.length} 张卡片{live.summary ? `：${live.summary}` : ''}
          </div>
        )}
      </div>
    </div>
  );
}
