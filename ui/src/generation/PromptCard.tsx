// The inside of a prompt card. A draft (written here, not run yet) is edited in place and runs
// with Ctrl+Enter; a turn's card shows the status its job wrote on the canvas, the live progress
// of the job, and cancel, retry or continue. Texts from the back end and the engines are text.
import { useContext, useMemo, useState, useSyncExternalStore, type DragEvent, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Modal } from '../common/Modal';
import { reportError } from '../common/notices';
import { useStore, type Store } from '../common/store';
import { statusText } from '../cards/agentPayload';
import { Elapsed } from '../common/Elapsed';
import { ASSET_DRAG_TYPE, type DraggedAsset } from '../cards/layout';
import type { CanvasNode } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { EngineSelect, OptionsDialog } from './Composer';
import { isActivePhase, PHASE_TEXT, phaseOf, type JobPhase } from './progress';
import { engineForProvider, newDraft, type Draft } from './requestBuilder';
import { isDraft, readPrompt, type PromptRunner } from './runner';
import { RunnerContext } from './runnerContext';
import { AnnotateDialog } from '../annotate/AnnotateDialog';
import './generation.css';

const TAIL = 160;
const runKeys = (e: KeyboardEvent) => e.key === 'Enter' && (e.ctrlKey || e.metaKey);

export function PromptBody({ node }: { node: CanvasNode }) {
  const runner = useContext(RunnerContext);
  if (runner && node.threadId && isDraft(node)) return <DraftBody runner={runner} node={node} />;
  return <TurnBody runner={runner} node={node} />;
}

function DraftBody({ runner, node }: { runner: PromptRunner; node: CanvasNode }) {
  const st = useStore(runner.state);
  useStore(runner.canvas);
  const jobs = useStore(runner.watch.jobs);
  const draft = st.drafts.get(node.id) ?? runner.draftOf(node);
  const run = st.runs.get(node.id);
  const refs = runner.referencesOf(node.id);
  const loose = draft.references.filter((r) => r.nodeId === null);
  const live = run?.jobId ? jobs.get(run.jobId) : undefined;
  const phase: JobPhase | null = live && live.turnKey === run?.turnKey ? live.phase : (run?.phase ?? null);
  // A job run frees the card once the back end took it; the engines without a job hold it.
  const held = run !== undefined && run.jobId === undefined && isActivePhase(run.phase);
  const busy = phase === 'starting' || held;
  const comfyRunning = held && run.comfyId !== undefined;
  const edit = (d: Draft) => runner.editDraft(node.id, d);
  const go = () => {
    if (!draft.prompt.trim() || busy) return;
    runner.run(node, draft).catch(() => {});
  };
  const onDrop = (e: DragEvent) => {
    const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    e.stopPropagation();
    runner.dropAsset(node, JSON.parse(raw) as DraggedAsset).catch((err: unknown) => reportError('添加参考图失败', err));
  };
  return (
    <div className="prompt-draft" onDragOver={(e) => e.preventDefault()} onDrop={onDrop} data-testid="prompt-draft">
      <div className="card-head">
        <span className="card-kind">提示词</span>
        <span className={`status status-${phase ?? 'none'}`} data-testid="prompt-status">
          {phase ? PHASE_TEXT[phase] : statusText(null)}
        </span>
      </div>
      <textarea
        className="prompt-input nodrag nowheel"
        aria-label="提示词"
        value={draft.prompt}
        onChange={(e) => edit({ ...draft, prompt: e.target.value })}
        onKeyDown={(e) => {
          if (!runKeys(e)) return;
          e.preventDefault();
          go();
        }}
        data-testid="prompt-input"
      />
      {run?.phase === 'failed' && run.text && !runner.hasTurnCard(run) && (
        <div className="card-error" role="alert" data-testid="prompt-error">
          {run.text}
        </div>
      )}
      {comfyRunning && run.text && <div className="card-live">{run.text}</div>}
      <div className="prompt-row nodrag">
        <EngineSelect draft={draft} onChange={edit} />
        <button
          onPointerDownCapture={() => runner.rememberSelection()}
          onClick={() => runner.openDialog({ kind: 'options', nodeId: node.id })}
          data-testid="prompt-options"
        >
          选项{refs.length + loose.length > 0 ? ` · 参考 ${refs.length + loose.length}` : ''}
        </button>
        {comfyRunning ? (
          <button onClick={() => runner.cancelComfy(node)} data-testid="prompt-cancel">
            取消
          </button>
        ) : (
          <button
            className="primary"
            disabled={!draft.prompt.trim() || busy}
            onClick={go}
            data-testid="prompt-run"
            title="Ctrl+Enter"
          >
            运行
          </button>
        )}
      </div>
    </div>
  );
}

function TurnBody({ runner, node }: { runner: PromptRunner | null; node: CanvasNode }) {
  const p = useMemo(() => readPrompt(node), [node]);
  useOptional(runner?.watch.jobs);
  useOptional(runner?.state);
  const [note, setNote] = useState<string | null>(null);
  const live = runner?.liveOf(p.jobId, p.turnKey);
  const phase = live?.phase ?? phaseOf(p.status);
  const failure = phase === 'failed' && runner && p.jobId ? runner.failureOf(p.jobId, p.turnKey) : null;
  const detail =
    phase === 'failed'
      ? failure
      : live && isActivePhase(live.phase)
        ? (live.waiting ?? (live.text ? live.text.slice(-TAIL) : live.submitId ? `远端任务 ${live.submitId}` : null))
        : null;
  const act = (what: string, job: Promise<unknown>) => {
    setNote(null);
    job.catch((e: unknown) => setNote(`${what}：${errorText(e)}`));
  };
  return (
    <>
      <div className="card-head">
        <span className="card-kind">提示词</span>
        <span>
          <span className={`status status-${phase ?? p.status ?? 'none'}`} data-testid="prompt-status">
            {phase ? PHASE_TEXT[phase] : statusText(p.status)}
          </span>
          {live && isActivePhase(live.phase) && live.startedAt !== null && <Elapsed since={live.startedAt} />}
        </span>
      </div>
      <div className="card-text">{p.text}</div>
      {detail && (
        <div className={phase === 'failed' ? 'card-error nowheel' : 'card-live'} data-testid="prompt-detail">
          {detail}
        </div>
      )}
      {note && (
        <div className="card-error" role="alert">
          {note}
        </div>
      )}
      <div className="card-foot prompt-row">
        {p.provider && <span className="muted prompt-provider">{p.provider}</span>}
        {runner && p.jobId && isActivePhase(phase) && (
          <button
            className="nodrag"
            onClick={() => act('取消失败', runner.cancel(p.jobId!))}
            data-testid="prompt-cancel"
          >
            取消
          </button>
        )}
        {runner && p.jobId && (phase === 'failed' || phase === 'cancelled') && (
          <button className="nodrag" onClick={() => act('重试失败', runner.retry(node))} data-testid="prompt-retry">
            重试
          </button>
        )}
        {runner && p.jobId && phase === 'done' && (
          <button
            className="nodrag"
            onClick={() => runner.openDialog({ kind: 'continue', nodeId: node.id })}
            data-testid="prompt-continue"
          >
            继续
          </button>
        )}
      </div>
    </>
  );
}

const noStore = { get: () => null, subscribe: () => () => {} };
/** A store's value, or null without a store (a card drawn outside a canvas that runs prompts). */
function useOptional<T>(s: Store<T> | undefined): T | null {
  const src = s ?? noStore;
  return useSyncExternalStore(src.subscribe, src.get);
}

/** The dialogs of the prompt cards: every option of a draft, and the next turn of a finished one. */
export function GenerationDialogs({ runner, nodes }: { runner: PromptRunner; nodes: CanvasNode[] }) {
  const dialog = useStore(runner.dialog);
  const [marking, setMarking] = useState<string | null>(null);
  useStore(runner.canvas);
  const st = useStore(runner.state);
  const node = dialog ? nodes.find((n) => n.id === dialog.nodeId) : undefined;
  if (!dialog || !node) return null;
  const close = () => runner.openDialog(null);
  if (dialog.kind === 'continue')
    return createPortal(<ContinueDialog runner={runner} turn={node} onClose={close} />, document.body);
  const draft = st.drafts.get(node.id) ?? runner.draftOf(node);
  const refs = runner.referencesOf(node.id);
  return createPortal(
    <>
      <OptionsDialog
        draft={draft}
        onChange={(d) => runner.editDraft(node.id, d)}
        onClose={close}
        references={
          <div className="gen-refs">
            <div className="gen-refs-head">
              <span>参考图（按连线顺序）</span>
              <button
                onClick={() => runner.linkSelected(node).catch((e: unknown) => reportError('添加参考图失败', e))}
                data-testid="gen-pick-selected"
              >
                加入画布上选中的图片
              </button>
            </div>
            {refs.length === 0 ? (
              <p className="muted small">把素材库的图片拖到提示词卡上，或先选中画布上的图片卡再点上面的按钮。</p>
            ) : (
              <ol data-testid="gen-ref-list">
                {refs.map((r) => (
                  <li key={r.edgeId}>
                    <span>{r.name ?? r.path}</span>
                    {r.assetId && (
                      <button onClick={() => setMarking(r.assetId)} data-testid="gen-ref-annotate">
                        标注
                      </button>
                    )}
                    <button
                      className="icon-button"
                      aria-label="移除参考图"
                      onClick={() => void runner.unlink(r.edgeId)}
                    >
                      ×
                    </button>
                  </li>
                ))}
              </ol>
            )}
            {draft.references.some((r) => r.nodeId === null) && (
              <ol data-testid="gen-loose-list" start={refs.length + 1}>
                {draft.references.map((r, i) =>
                  r.nodeId === null ? (
                    <li key={`${r.path}-${i}`}>
                      <span>{r.name ?? r.path}（标注）</span>
                      <button
                        className="icon-button"
                        aria-label="移除参考图"
                        onClick={() =>
                          runner.editDraft(node.id, {
                            ...draft,
                            references: draft.references.filter((_, j) => j !== i),
                          })
                        }
                      >
                        ×
                      </button>
                    </li>
                  ) : null,
                )}
              </ol>
            )}
          </div>
        }
      />
      {marking && runner.assetOf(marking) && (
        <AnnotateDialog
          asset={runner.assetOf(marking)!}
          onSaved={() => {}}
          onUseAsReference={(_, temp) => {
            // The marked-up picture joins this card's references beside the one it was made from.
            const d = runner.draftOf(node);
            const loose = {
              path: temp.store_path ?? '',
              name: temp.name,
              width: temp.width,
              height: temp.height,
              nodeId: null,
              assetId: null,
            };
            runner.editDraft(node.id, { ...d, references: [...d.references, loose] });
          }}
          onClose={() => setMarking(null)}
        />
      )}
    </>,
    document.body,
  );
}

function ContinueDialog({ runner, turn, onClose }: { runner: PromptRunner; turn: CanvasNode; onClose: () => void }) {
  const p = readPrompt(turn);
  const [draft, setDraft] = useState<Draft>(() => newDraft('', engineForProvider(p.provider).id));
  const [options, setOptions] = useState(false);
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const go = () => {
    if (!draft.prompt.trim() || busy) return;
    setBusy(true);
    setRefused(null);
    runner.continueFrom(turn, draft).then(onClose, (e: unknown) => {
      // What was typed stays in the dialog with the reason beside it.
      setBusy(false);
      setRefused(errorText(e));
    });
  };
  return (
    <>
      <Modal
        title="继续创作"
        onClose={onClose}
        testId="gen-continue"
        actions={
          <>
            <button onClick={onClose}>取消</button>
            <button
              className="primary"
              disabled={!draft.prompt.trim() || busy}
              onClick={go}
              data-testid="gen-continue-run"
            >
              {busy ? '正在提交…' : '运行'}
            </button>
          </>
        }
      >
        <p className="muted small">在上一轮的结果上继续：{p.text}</p>
        <textarea
          className="prompt-input"
          aria-label="下一轮提示词"
          autoFocus
          value={draft.prompt}
          onChange={(e) => setDraft({ ...draft, prompt: e.target.value })}
          onKeyDown={(e) => {
            if (!runKeys(e)) return;
            e.preventDefault();
            go();
          }}
          data-testid="gen-continue-input"
        />
        <div className="prompt-row">
          <EngineSelect draft={draft} onChange={setDraft} />
          <button onClick={() => setOptions(true)}>选项</button>
        </div>
        {refused && (
          <div className="card-error" role="alert" data-testid="gen-continue-error">
            {refused}
          </div>
        )}
      </Modal>
      {options && <OptionsDialog draft={draft} onChange={setDraft} onClose={() => setOptions(false)} />}
    </>
  );
}
