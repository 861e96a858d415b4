// The Cloud Agent beside a canvas thread: the composer that hands a goal to the agent, and one
// card per run of the thread with the decisions the run waits for. Everything the cloud says is
// shown as text; pictures are the back end's verified local copies.
import { useEffect, useState, type DragEvent } from 'react';
import { useStore } from '../common/store';
import { useAction } from '../common/useAction';
import { ASSET_DRAG_TYPE, type DraggedAsset } from '../cards/layout';
import {
  cloudAgentAnswerClarification,
  cloudAgentCancel,
  cloudAgentDecideApproval,
  cloudAgentFeedback,
  cloudAgentPreviewArtifact,
  cloudAgentStart,
} from '../ipc/commands';
import { convertFileSrc } from '../ipc/client';
import { errorText } from '../ipc/transport';
import type { CloudAgentRun } from '../ipc/types';
import { ProfilePicker } from '../visual_profile/ProfilePicker';
import { agentRuns } from './instance';
import {
  ANSWER_MAX,
  charCount,
  DEFAULT_HTML_OPTIONS,
  engineName,
  FEEDBACK_MAX,
  mainArtifact,
  MAX_REFERENCES,
  RATIOS,
  referenceRequests,
  runOffers,
  runStatusText,
  tokenOf,
  withoutReference,
  type ComposerReference,
} from './offers';
import { visibleArtifacts } from './runModel';
import './agent.css';
import { ErrorText } from '../common/ErrorText';
import { plainStep } from '../common/plainError';

/** A card of the canvas the composer can take as a reference or as the run's parent. */
export interface PickedCard {
  nodeId: string;
  assetId: string | null;
  name: string;
  thumb: string | null;
}

export function AgentPanel(props: {
  projectId: string;
  threadId: string;
  /** The canvas cards selected now, read when the person asks for them. */
  selectedCards: () => PickedCard[];
}) {
  const state = useStore(agentRuns.state);
  const runs = [...state.runs.values()]
    .filter((r) => r.threadId === props.threadId)
    .sort((a, b) => b.createdAt - a.createdAt);
  return (
    <div className="side-section agent-panel" data-testid="agent-panel">
      <div className="side-head">
        <span>Cloud Agent</span>
      </div>
      <AgentComposer key={props.threadId} {...props} />
      {runs.map((r) => (
        <AgentRunCard key={r.runId} run={r} />
      ))}
    </div>
  );
}

function AgentComposer(props: { projectId: string; threadId: string; selectedCards: () => PickedCard[] }) {
  const [goal, setGoal] = useState('');
  const [refs, setRefs] = useState<ComposerReference[]>([]);
  const [ratio, setRatio] = useState('');
  const [profileId, setProfileId] = useState<string | null>(null);
  const [rewrite, setRewrite] = useState(false);
  const [source, setSource] = useState('');
  const { busy, error, setError, run: runAction } = useAction();
  const [parent, setParent] = useState<PickedCard | null>(null);
  const [auto, setAuto] = useState(false);

  const addRefs = (more: ComposerReference[]) => {
    const fresh = more.filter((m) => !refs.some((r) => r.assetId === m.assetId && r.nodeId === m.nodeId));
    const room = MAX_REFERENCES - refs.length;
    if (fresh.length > room) setError(`Agent 最多处理 ${MAX_REFERENCES} 张参考图`);
    const taken = fresh.slice(0, Math.max(0, room));
    if (taken.length === 0) return;
    setRefs([...refs, ...taken]);
    // Each new picture's token goes into the goal where the person will write about it.
    setGoal(
      (g) => `${g}${g && !g.endsWith(' ') ? ' ' : ''}${taken.map((_, i) => tokenOf(refs.length + i)).join(' ')} `,
    );
  };
  const fromSelection = () => {
    const cards = props.selectedCards();
    const pictures = cards.filter((c) => c.assetId);
    if (pictures.length === 0) {
      setError('先在画布上选中图片卡片');
      return;
    }
    setError(null);
    addRefs(pictures.map((c) => ({ assetId: c.assetId!, nodeId: c.nodeId, name: c.name, thumb: c.thumb })));
  };
  const onDrop = (e: DragEvent) => {
    const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    try {
      const a = JSON.parse(raw) as DraggedAsset;
      setError(null);
      addRefs([{ assetId: a.id, nodeId: null, name: a.name, thumb: null }]);
    } catch {
      setError('无法读取拖入的图片');
    }
  };
  const remove = (i: number) => {
    const next = withoutReference(goal, refs, i);
    setGoal(next.goal);
    setRefs(next.refs);
  };

  const start = () => {
    if (busy) return;
    if (charCount(goal) === 0) {
      setError('请先写下要 Agent 完成的目标');
      return;
    }
    if (rewrite && charCount(source) === 0) {
      setError('文字改写需要原文');
      return;
    }
    // A refused start keeps everything the person wrote.
    void runAction(() =>
      cloudAgentStart({
        intentPrompt: goal,
        references: referenceRequests(refs),
        ratio: ratio || null,
        projectId: props.projectId,
        threadId: props.threadId,
        visualProfileId: profileId,
        htmlOptions: rewrite ? null : DEFAULT_HTML_OPTIONS,
        textRewrite: rewrite ? { source } : null,
        parentNodeId: parent?.nodeId ?? null,
        parentAssetId: parent?.assetId ?? null,
      }),
    ).then((run) => {
      if (!run) return;
      agentRuns.put(run);
      if (auto) agentRuns.setAuto(run.runId, true);
      setGoal('');
      setRefs([]);
      setSource('');
      setParent(null);
    });
  };

  return (
    <div className="agent-composer" data-testid="agent-composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <textarea
        aria-label="Agent 目标"
        data-testid="agent-goal"
        placeholder="写下目标，用 @图1 等指代参考图；Ctrl+Enter 开始"
        value={goal}
        rows={4}
        onChange={(e) => setGoal(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            start();
          }
        }}
      />
      <div className="agent-refs" data-testid="agent-refs">
        {refs.map((r, i) => (
          <span key={`${r.assetId}:${r.nodeId ?? ''}`} className="agent-ref" data-testid="agent-ref" title={r.name}>
            {r.thumb && <img src={convertFileSrc(r.thumb)} alt={r.name} />}
            <span>{tokenOf(i)}</span>
            <button className="small-button" aria-label={`移除 ${tokenOf(i)}`} onClick={() => remove(i)}>
              ×
            </button>
          </span>
        ))}
        <span className="muted small">
          参考图 {refs.length}/{MAX_REFERENCES}
        </span>
      </div>
      <div className="agent-row">
        <button className="small-button" onClick={fromSelection} data-testid="agent-add-selected">
          加入所选图片
        </button>
        <button
          className="small-button"
          onClick={() => {
            const cards = props.selectedCards();
            if (cards.length !== 1) setError('接续时请只选中一张卡片');
            else setParent(cards[0]);
          }}
        >
          接续所选卡片
        </button>
        {parent && (
          <span className="agent-ref" data-testid="agent-parent">
            接续：{parent.name}
            <button className="small-button" aria-label="不再接续" onClick={() => setParent(null)}>
              ×
            </button>
          </span>
        )}
      </div>
      <div className="agent-row">
        <select
          aria-label="画面比例"
          data-testid="agent-ratio"
          value={ratio}
          onChange={(e) => setRatio(e.target.value)}
        >
          <option value="">默认比例</option>
          {RATIOS.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
        <ProfilePicker value={profileId} onChange={setProfileId} testId="agent-profile" />
      </div>
      <label className="agent-row">
        <input
          type="checkbox"
          checked={rewrite}
          onChange={(e) => setRewrite(e.target.checked)}
          data-testid="agent-rewrite"
        />
        文字改写
      </label>
      <label className="agent-row">
        <input
          type="checkbox"
          checked={auto}
          onChange={(e) => setAuto(e.target.checked)}
          data-testid="agent-start-auto"
        />
        自动批准与接受
      </label>
      {rewrite && (
        <textarea
          aria-label="改写原文"
          data-testid="agent-rewrite-source"
          placeholder="要改写的原文"
          rows={3}
          value={source}
          onChange={(e) => setSource(e.target.value)}
        />
      )}
      {error && (
        <div className="agent-error" role="alert" data-testid="agent-start-error">
          <ErrorText text={error} />
        </div>
      )}
      <button className="primary" disabled={busy} onClick={start} data-testid="agent-start">
        {busy ? '正在提交…' : '交给 Agent'}
      </button>
    </div>
  );
}

type Preview = { path: string } | { error: string };
// One preview call per artifact for the life of the window; its answer is kept by run and artifact.
const previews = new Map<string, Promise<Preview>>();
// Each preview refreshes the run and downloads a file: a run's previews go one after another.
const previewChains = new Map<string, Promise<unknown>>();

function preview(runId: string, artifactId: string): Promise<Preview> {
  const key = `${runId}\n${artifactId}`;
  let p = previews.get(key);
  if (!p) {
    const after = previewChains.get(runId) ?? Promise.resolve();
    p = after.then(() =>
      cloudAgentPreviewArtifact({ runId, artifactId }).then(
        (reply): Preview => {
          const path = (reply as { path?: unknown } | null)?.path;
          return typeof path === 'string' ? { path } : { error: '预览缺少本地文件' };
        },
        (e: unknown): Preview => {
          console.warn(`Agent 产物预览失败（${artifactId}）：${errorText(e)}`);
          return { error: errorText(e) };
        },
      ),
    );
    previews.set(key, p);
    previewChains.set(runId, p);
  }
  return p;
}

function AgentArtifacts({ run }: { run: CloudAgentRun }) {
  const visible = visibleArtifacts(run.snapshot, run.skillId);
  const main = mainArtifact(visible);
  const [shown, setShown] = useState<Map<string, Preview>>(new Map());
  const ids = visible.map((v) => v.id).join('\n');
  useEffect(() => {
    let live = true;
    for (const id of ids ? ids.split('\n') : [])
      void preview(run.runId, id).then((p) => live && setShown((m) => new Map(m).set(id, p)));
    return () => {
      live = false;
    };
  }, [run.runId, ids]);
  if (visible.length === 0) return null;
  return (
    <div className="agent-artifacts" data-testid="agent-artifacts">
      {visible.map((v, i) => {
        const p = shown.get(v.id);
        if (p && 'path' in p)
          return <img key={`${v.id}:${i}`} src={convertFileSrc(p.path)} alt={v.role} data-testid="agent-artifact" />;
        // Only the main picture says why it is missing; the others simply stay empty.
        if (p && v === main)
          return (
            <div key={`${v.id}:${i}`} className="agent-error" data-testid="agent-artifact-error">
              预览失败：
              <ErrorText text={p.error} />
            </div>
          );
        return null;
      })}
    </div>
  );
}

function AgentRunCard({ run }: { run: CloudAgentRun }) {
  const state = useStore(agentRuns.state);
  const offers = runOffers(run);
  const [answer, setAnswer] = useState('');
  const [retryText, setRetryText] = useState('');
  const { busy, error, setError, run: runAction } = useAction();
  const inner = (run.snapshot as { run?: { progress?: unknown; current_step?: unknown; error?: unknown } } | null)?.run;
  const progress = typeof inner?.progress === 'number' ? Math.max(0, Math.min(100, inner.progress)) : null;
  const step = typeof inner?.current_step === 'string' ? plainStep(inner.current_step) : null;
  const runError = typeof inner?.error === 'string' ? inner.error : null;
  const localFailed = state.localFailed.get(run.runId);
  const ingestFailed = state.ingestFailed.get(run.runId);

  const act = (what: string, call: () => Promise<CloudAgentRun>, after?: () => void) => {
    if (busy) return;
    void runAction(call, { failed: what }).then((next) => {
      if (!next) return;
      after?.();
      agentRuns.put(next);
    });
  };
  const sendAnswer = () => {
    const c = offers.clarification;
    if (!c) return;
    const n = charCount(answer);
    if (n === 0 || n > ANSWER_MAX) {
      setError(`回答须为 1–${ANSWER_MAX} 个字符`);
      return;
    }
    act(
      '提交回答失败',
      () =>
        cloudAgentAnswerClarification({ runId: run.runId, clarificationId: c.id, contextHash: c.contextHash, answer }),
      () => setAnswer(''),
    );
  };
  const retryCount = charCount(retryText);

  return (
    <div className="agent-run" data-testid="agent-run" data-status={run.status}>
      <div className="agent-run-head">
        <span className="ellipsis" title={run.intentPrompt}>
          {run.intentPrompt}
        </span>
        <span className={`status status-${run.status}`} data-testid="agent-run-status">
          {runStatusText(run.status)}
        </span>
      </div>
      {progress !== null && (
        <div className="progress" aria-label={`进度 ${progress}%`}>
          <div className="progress-fill" style={{ width: `${progress}%` }} />
        </div>
      )}
      {step && <div className="muted small">{step}</div>}
      {runError && run.status === 'failed' && (
        <div className="agent-error">
          <ErrorText text={runError} />
        </div>
      )}
      <label className="agent-row small">
        <input
          type="checkbox"
          checked={state.auto.has(run.runId)}
          onChange={(e) => agentRuns.setAuto(run.runId, e.target.checked)}
          data-testid="agent-auto"
        />
        自动批准与接受
      </label>
      {offers.localTask && (
        <div className="agent-local" data-testid="agent-local">
          等待本机生成（{engineName(offers.localTask.provider)}）
          {state.localBusy.has(run.runId) && <span className="muted"> · 生成中…</span>}
        </div>
      )}
      {offers.localTask && localFailed && localFailed.callId === offers.localTask.callId && (
        <div className="agent-error" data-testid="agent-local-failed">
          本机生成失败：{localFailed.text}（下次刷新时重试）
        </div>
      )}
      {offers.approval && (
        <div className="agent-ask" data-testid="agent-approval">
          <div>待批准：{offers.approval.title}</div>
          <div className="agent-row">
            <button
              className="primary"
              disabled={busy}
              onClick={() =>
                act('批准失败', () =>
                  cloudAgentDecideApproval({ runId: run.runId, approvalId: offers.approval!.id, approve: true }),
                )
              }
            >
              批准
            </button>
            <button
              disabled={busy}
              onClick={() =>
                act('拒绝失败', () =>
                  cloudAgentDecideApproval({ runId: run.runId, approvalId: offers.approval!.id, approve: false }),
                )
              }
            >
              拒绝
            </button>
          </div>
        </div>
      )}
      {offers.clarification && (
        <div className="agent-ask" data-testid="agent-clarification">
          <div>问题：{offers.clarification.question}</div>
          <input
            aria-label="回答"
            data-testid="agent-answer"
            value={answer}
            maxLength={ANSWER_MAX * 2}
            onChange={(e) => setAnswer(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                e.preventDefault();
                sendAnswer();
              }
            }}
          />
          <button disabled={busy} onClick={sendAnswer}>
            发送
          </button>
        </div>
      )}
      <AgentArtifacts run={run} />
      {offers.feedback && (
        <div className="agent-ask" data-testid="agent-feedback">
          <button
            className="primary"
            disabled={busy}
            onClick={() =>
              act('提交结果反馈失败', () =>
                cloudAgentFeedback({ runId: run.runId, feedbackAction: 'accept', text: '' }),
              )
            }
          >
            接受结果
          </button>
          <textarea
            aria-label="重试说明"
            data-testid="agent-retry-text"
            placeholder="想改哪里（可不填）"
            rows={2}
            value={retryText}
            onChange={(e) => setRetryText(e.target.value)}
          />
          <div className="agent-row">
            <span className={retryCount > FEEDBACK_MAX ? 'agent-error small' : 'muted small'}>
              {retryCount}/{FEEDBACK_MAX}
            </span>
            <button
              disabled={busy || retryCount > FEEDBACK_MAX}
              onClick={() =>
                act(
                  '提交结果反馈失败',
                  () => cloudAgentFeedback({ runId: run.runId, feedbackAction: 'retry', text: retryText }),
                  () => setRetryText(''),
                )
              }
            >
              重试
            </button>
          </div>
        </div>
      )}
      {state.ingesting.has(run.runId) && <div className="muted small">正在加入素材库…</div>}
      {ingestFailed && (
        <div className="agent-error" data-testid="agent-ingest-failed">
          入库失败：{ingestFailed}
          <button className="small-button" onClick={() => agentRuns.retryIngest(run.runId)}>
            重新入库
          </button>
        </div>
      )}
      {offers.cancel && (
        <button
          className="small-button"
          disabled={busy}
          onClick={() => act('取消失败', () => cloudAgentCancel({ runId: run.runId }))}
          data-testid="agent-cancel"
        >
          取消运行
        </button>
      )}
      {error && (
        <div className="agent-error" role="alert">
          <ErrorText text={error} />
        </div>
      )}
    </div>
  );
}
