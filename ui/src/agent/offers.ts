// What the Agent card offers for a run in its present state, which artifact is its main one, and
// the composer's references with their "@图n" tokens. Every text here comes from the cloud and
// is read defensively.
import type { CloudAgentReferenceRequest, CloudAgentRun } from '../ipc/types';
import { statusText } from '../cards/agentPayload';
import { isLive, type VisibleArtifact } from './runModel';

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : null;
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export interface PendingApproval {
  id: string;
  title: string;
}

export interface PendingClarification {
  id: string;
  contextHash: string;
  question: string;
}

export interface LocalTask {
  callId: string;
  provider: string;
}

export interface RunOffers {
  approval: PendingApproval | null;
  clarification: PendingClarification | null;
  feedback: boolean;
  cancel: boolean;
  localTask: LocalTask | null;
}

export const FEEDBACK_MAX = 2000;
export const ANSWER_MAX = 240;

/** The decisions the card offers: each only in the one status that waits for it. */
export function runOffers(run: Pick<CloudAgentRun, 'status' | 'snapshot'>): RunOffers {
  const s = obj(run.snapshot);
  let approval: PendingApproval | null = null;
  if (run.status === 'awaiting_approval') {
    const a = list(s?.approvals)
      .map(obj)
      .find((x) => x?.status === 'pending' && text(x.id) !== null);
    if (a) approval = { id: a.id as string, title: text(a.title) ?? text(a.proposal) ?? text(a.kind) ?? '' };
  }
  let clarification: PendingClarification | null = null;
  if (run.status === 'awaiting_clarification') {
    const c = list(s?.clarifications)
      .map(obj)
      .find((x) => x?.status === 'pending' && text(x.question) !== null);
    if (c && text(c.id) !== null)
      clarification = { id: c.id as string, contextHash: text(c.context_hash) ?? '', question: c.question as string };
  }
  return {
    approval,
    clarification,
    feedback: run.status === 'awaiting_result_feedback',
    cancel: isLive(run),
    localTask: pendingLocalTask(run),
  };
}

/** The task the run waits for on this machine, while it waits. */
export function pendingLocalTask(run: Pick<CloudAgentRun, 'status' | 'snapshot'>): LocalTask | null {
  if (run.status !== 'awaiting_local_task') return null;
  const s = obj(run.snapshot);
  const t = obj(s?.pendingLocalTask) ?? obj(obj(s?.run)?.pendingLocalTask);
  const callId = text(t?.callId);
  if (!t || callId === null) return null;
  return { callId, provider: text(t.provider) ?? '' };
}

export const engineName = (provider: string) =>
  provider === 'codex' ? 'Codex' : provider === 'jimeng' ? '即梦' : provider || '本机引擎';

/** The main artifact: the first final result or full-page screenshot, else the first viewport screenshot, else the first. */
export function mainArtifact(visible: readonly VisibleArtifact[]): VisibleArtifact | null {
  return (
    visible.find((a) => a.role === 'final_result' || a.role === 'full_page_screenshot') ??
    visible.find((a) => a.role === 'viewport_screenshot') ??
    visible[0] ??
    null
  );
}

/** A reference of the composer: a library picture, with the canvas card it came from if any. */
export interface ComposerReference {
  assetId: string;
  nodeId: string | null;
  name: string;
  thumb: string | null;
}

export const MAX_REFERENCES = 8;
export const tokenOf = (index: number) => `@图${index + 1}`;

/**
 * The goal and references after the reference at `index` is taken out: the later ones move up,
 * and the tokens in the goal follow them, so that each token names its picture's place.
 */
export function withoutReference(
  goal: string,
  refs: readonly ComposerReference[],
  index: number,
): { goal: string; refs: ComposerReference[] } {
  const next = refs.filter((_, i) => i !== index);
  const renamed = goal.replace(/@图(\d+)/g, (token, n: string) => {
    const at = Number(n) - 1;
    if (at < 0 || at >= refs.length) return token;
    if (at === index) return '';
    return tokenOf(at > index ? at - 1 : at);
  });
  return { goal: renamed, refs: next };
}

/** The references as the start command takes them, each with the token of its place. */
export const referenceRequests = (refs: readonly ComposerReference[]): CloudAgentReferenceRequest[] =>
  refs.map((r, i) => ({ assetId: r.assetId, nodeId: r.nodeId, promptToken: tokenOf(i) }));

export const RATIOS = ['1:1', '3:4', '4:3', '2:3', '3:2', '16:9', '9:16'];

// The page's usual output for a run that is not a text rewrite.
export const DEFAULT_HTML_OPTIONS = {
  viewportWidth: 900,
  viewportHeight: 700,
  deviceScaleFactor: 1,
  captureMode: 'full_page',
  sliceHeight: null,
  overlap: null,
  background: 'opaque',
};

/** Text limits count characters after trimming, as the back end does. */
export const charCount = (s: string) => [...s.trim()].length;

/** A run's status in words; one table with the canvas's Agent card. */
export const runStatusText = (s: string) => statusText(s);
