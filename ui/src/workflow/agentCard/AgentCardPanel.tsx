// The agent card's run controls on its workflow card: the channel, the visual profile, 运行 and
// 停止, the live progress, and the result as plain text.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { useCanvas } from '../../cards/context';
import { obj, str } from '../../common/payload';
import { useStore } from '../../common/store';
import { getAssetsByIds, visualProfileList } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { ProfilePicker } from '../../visual_profile/ProfilePicker';
import { withNode, type WorkflowDoc } from '../workflowDoc';
import {
  driversChanged,
  driverOfNode,
  resumeAgentRuns,
  startAgentRun,
  type AgentCardDriver,
  type AgentLive,
} from './driver';
import { runnerFor } from '../runner/service';
import { agentDepsOf, useAgentCardHost } from './host';
import { AGENT_TRANSPORTS, gatherInputs, imageProviderOf, transportOf } from './inputs';
import { latestAgentRun } from './runDoc';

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
  const { assets } = useCanvas();
  const id = str(props.node.id) ?? '';
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const doc = useSyncExternalStore(host?.session.subscribe ?? NO_SUB, () => host?.session.state.doc ?? null);
  const stored = doc ? latestAgentRun(doc, id) : null;

  // A run this window does not drive yet (opened or reloaded mid-run) is taken up.
  const active = stored?.status === 'running' ? stored.id : null;
  useStore(driversChanged);
  useEffect(() => {
    if (host && active) resumeAgentRuns(agentDepsOf(host));
  }, [host, active]);
  const driver: AgentCardDriver | undefined = host ? driverOfNode(host.projectId, id) : undefined;
  const live = useSyncExternalStore(driver?.live.subscribe ?? NO_SUB, driver?.live.get ?? NOTHING);
  const phase =
    live?.phase ??
    (stored
      ? ({ running: 'running', done: 'done', failed: 'failed', stopped: 'stopped' } as const)[stored.status]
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
    setBusy(true);
    try {
      const known = inputs.assetIds.map((a) => assets.get(a)).filter((a) => a !== undefined);
      const missing = inputs.assetIds.filter((a) => !assets.has(a));
      const found = missing.length > 0 ? await getAssetsByIds(missing) : [];
      const images = [...known, ...found].map((a) => a.store_path).filter((p): p is string => !!p);
      const profileId = str(node.visualProfileId);
      let visualProfile = null;
      if (profileId) {
        const p = (await visualProfileList({})).find((x) => x.id === profileId);
        if (!p) throw new Error('连接的视觉设定已不可用，请重新选择');
        visualProfile = { profileId, version: p.version };
      }
      await startAgentRun(agentDepsOf(host), {
        nodeId: id,
        threadId: await host.thread(),
        instruction: inputs.instruction,
        source: inputs.source,
        images,
        imageProvider: imageProviderOf(node),
        transport: transportOf(node),
        visualProfile,
        locked: inputs.upstream,
      });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (!host) return null;
  // After a reload the last result is read from the card's outputs.
  const text = live ? live.text : str(obj(obj(props.node.outputs)?.text)?.text);
  const failure = live?.error ?? stored?.step.error ?? null;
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
              disabled={phase === 'stopping' || !driver}
              onClick={() =>
                // A step of a workflow run stops with its run.
                void (driver?.inWorkflow ? runnerFor(driver.projectId).stop(driver.run.id) : driver?.cancel())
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

function edited(doc: WorkflowDoc, id: string, patch: Record<string, unknown>): WorkflowDoc {
  const n = doc.nodes.find((x) => x.id === id);
  return n ? withNode(doc, { ...n, ...patch }) : doc;
}
