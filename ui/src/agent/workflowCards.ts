// The workflow's cloud agent card and skill card, run as steps of a workflow run: a cloud start as the Agent
// composer sends it, then followed through the page's one copy of the cloud runs (its 2.5 s poll
// with one call in flight per run, its local tasks, its one ingest), so the run also shows in the
// thread's Agent panel, where the person approves, answers and accepts. A cloud start returns no
// handle before it is made: after a reload the run is found by what it left in the run list.
import { obj, str } from '../common/payload';
import { statusText } from '../cards/agentPayload';
import type { AgentRuns, AgentRunsState } from './agentRuns';
import { DEFAULT_HTML_OPTIONS, tokenOf } from './offers';
import { isLive, needsIngest } from './runModel';
import {
  canvasGet,
  cloudAgentCancel,
  cloudAgentIngestArtifacts,
  cloudAgentList,
  cloudAgentStart,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset, CanvasNode, CloudAgentReferenceRequest, CloudAgentRun } from '../ipc/types';
import type { CardDriver, StepContext, StepHandle, StepOutcome, WorkflowNode } from '../workflow/runner/types';
import { Aborted } from '../workflow/runner/cards/wait';

export const NO_GOAL = '请先写下要 Agent 完成的目标';
export const NOT_FOUND =
  '找不到这张卡片上次启动的 Cloud Agent 任务（可能没有送达），请点继续重新运行，或在 Agent 面板查看';
export const CLOUD_CANCELLED = 'Cloud Agent 任务已取消';
export const CLOUD_FAILED = 'Cloud Agent 任务失败';
/** How far a listed run's creation may lie before the saved start, for clocks a second apart. */
const START_SLACK_S = 5;

export interface CloudAgentDeps {
  start: typeof cloudAgentStart;
  list: () => Promise<CloudAgentRun[]>;
  cancel: (runId: string) => Promise<CloudAgentRun>;
  /** Asks for the assets of a run whose ingest an earlier window finished (repeating it reuses all). */
  ingest: (runId: string) => Promise<Asset[]>;
  canvas: (projectId: string) => Promise<CanvasNode[]>;
  /** The page's copy of the runs, which polls, runs local tasks and ingests. */
  runs: AgentRuns;
  now: () => number;
}

const defaults: Omit<CloudAgentDeps, 'runs'> = {
  start: cloudAgentStart,
  list: cloudAgentList,
  cancel: (runId) => cloudAgentCancel({ runId }),
  ingest: (runId) => cloudAgentIngestArtifacts({ runId }),
  canvas: async (projectId) => (await canvasGet(projectId)).nodes,
  now: Date.now,
};

export const isCloudAgent = (node: WorkflowNode) => node.kind === 'agent' && node.agentTransport === 'cloud';
export const isSkill = (node: WorkflowNode) => node.kind === 'skill';

/** The goal: the card's text, then what flows in, as the composer would have it. */
export function goalOf(ctx: StepContext): string {
  return [str(ctx.node.prompt) ?? '', ...ctx.inputs.texts]
    .map((t) => t.trim())
    .filter((t) => t !== '')
    .join('\n\n');
}

function referencesOf(ctx: StepContext): CloudAgentReferenceRequest[] {
  const seen = new Set<string>();
  const out: CloudAgentReferenceRequest[] = [];
  for (const i of ctx.inputs.images) {
    if (!i.assetId) continue;
    const key = `${i.assetId}\n${i.nodeId ?? ''}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ assetId: i.assetId, nodeId: i.nodeId ?? null, promptToken: tokenOf(out.length) });
  }
  return out;
}

/** The run that a start saved in `handle` left, by project, thread and goal, newest first. */
export function matchStart(
  runs: readonly CloudAgentRun[],
  projectId: string,
  handle: StepHandle,
): CloudAgentRun | null {
  const goal = str(handle.cloudGoal);
  const threadId = str(handle.cloudThreadId);
  const at = typeof handle.cloudStartedAt === 'number' ? Math.floor(handle.cloudStartedAt / 1000) : 0;
  if (goal === null) return null;
  const found = runs
    .filter(
      (r) =>
        r.projectId === projectId &&
        r.threadId === threadId &&
        r.intentPrompt === goal &&
        r.createdAt >= at - START_SLACK_S,
    )
    .sort((a, b) => b.createdAt - a.createdAt);
  return found[0] ?? null;
}

const runError = (run: CloudAgentRun): string | null => str(obj(obj(run.snapshot)?.run)?.error);

function cloudDriver(accepts: (n: WorkflowNode) => boolean, skillOf: (n: WorkflowNode) => string | null) {
  return (given: Partial<CloudAgentDeps> & Pick<CloudAgentDeps, 'runs'>): CardDriver => {
    const d = { ...defaults, ...given };

    async function outputsOf(ctx: StepContext, run: CloudAgentRun, assets: Asset[]): Promise<StepOutcome> {
      const assetIds = assets.map((a) => a.id);
      const wanted = new Set(assetIds);
      const drawn = assetIds.length > 0 ? await d.canvas(ctx.projectId) : [];
      const nodeIds = drawn
        .filter(
          (n) =>
            n.threadId === run.threadId && n.assetId && wanted.has(n.assetId) && n.role !== 'reference' && !n.hiddenAt,
        )
        .map((n) => n.id);
      return {
        status: 'done',
        outputs: { image: { type: 'image', assetIds, nodeIds } },
        resultNodeIds: nodeIds,
      };
    }

    /** Watches the shared copy of the run until it ended and, if accepted, its pictures are in. */
    function follow(ctx: StepContext, first: CloudAgentRun): Promise<StepOutcome> {
      const runId = first.runId;
      d.runs.put(first);
      return new Promise<StepOutcome>((resolve, reject) => {
        let settled = false;
        let asking = false;
        const settle = (o: StepOutcome | Error) => {
          if (settled) return;
          settled = true;
          stop();
          ctx.signal.removeEventListener('abort', onAbort);
          if (o instanceof Error) reject(o);
          else resolve(o);
        };
        const look = (s: AgentRunsState) => {
          const run = s.runs.get(runId);
          if (!run || settled) return;
          if (isLive(run)) {
            ctx.progress(`Cloud Agent：${statusText(run.status)}`);
            return;
          }
          if (run.status === 'cancelled') return settle({ status: 'failed', error: runError(run) ?? CLOUD_CANCELLED });
          if (run.status !== 'succeeded') return settle({ status: 'failed', error: runError(run) ?? CLOUD_FAILED });
          const failed = s.ingestFailed.get(runId);
          if (failed) return settle({ status: 'failed', error: `Agent 产物入库失败：${failed}` });
          const assets = s.ingested.get(runId);
          if (assets) {
            outputsOf(ctx, run, assets).then(settle, (e: unknown) => settle(new Error(errorText(e))));
            return;
          }
          // The shared copy ingests an accepted result; one already in (an earlier window) is asked for its assets.
          if (needsIngest(run) || s.ingesting.has(runId)) {
            ctx.progress('正在加入素材库…');
            return;
          }
          if (run.feedbackAction !== 'accept')
            return settle({ status: 'done', outputs: { image: { type: 'image', assetIds: [], nodeIds: [] } } });
          if (asking) return;
          asking = true;
          d.ingest(runId)
            .then((found) => outputsOf(ctx, run, found))
            .then(settle, (e: unknown) => settle({ status: 'failed', error: `Agent 产物入库失败：${errorText(e)}` }));
        };
        const stop = d.runs.state.subscribe(() => look(d.runs.state.get()));
        const onAbort = () => settle(new Aborted());
        if (ctx.signal.aborted) return onAbort();
        ctx.signal.addEventListener('abort', onAbort, { once: true });
        look(d.runs.state.get());
      });
    }

    async function sendStart(ctx: StepContext): Promise<StepOutcome> {
      const goal = goalOf(ctx);
      if (goal === '') return { status: 'failed', error: NO_GOAL };
      const handle: StepHandle = { cloudGoal: goal, cloudThreadId: ctx.run.threadId, cloudStartedAt: d.now() };
      // What the start will leave is saved first: a window opened meanwhile looks for it.
      await ctx.saveHandle(handle);
      let run: CloudAgentRun;
      try {
        run = await d.start({
          intentPrompt: goal,
          references: referencesOf(ctx),
          ratio: str(ctx.node.ratio) || null,
          projectId: ctx.projectId,
          threadId: ctx.run.threadId,
          visualProfileId: ctx.inputs.profile?.profileId ?? (str(ctx.node.visualProfileId) || null),
          skillId: skillOf(ctx.node),
          htmlOptions: DEFAULT_HTML_OPTIONS,
          textRewrite: null,
          parentNodeId: null,
          parentAssetId: null,
        });
      } catch (e) {
        // Refused (a retired skill among others): the card shows the back end's words.
        return { status: 'failed', error: errorText(e) };
      }
      await ctx.saveHandle({ ...handle, cloudRunId: run.runId });
      return follow(ctx, run);
    }

    async function found(ctx: StepContext, handle: StepHandle): Promise<CloudAgentRun | null> {
      const runId = str(handle.cloudRunId);
      const runs = await d.list();
      if (runId) return runs.find((r) => r.runId === runId) ?? null;
      return matchStart(runs, ctx.projectId, handle);
    }

    return {
      accepts,
      start: sendStart,
      async resume(ctx, handle) {
        // Nothing saved: the start was never sent.
        if (str(handle.cloudGoal) === null && str(handle.cloudRunId) === null) return sendStart(ctx);
        const run = await found(ctx, handle);
        if (!run) return { status: 'waiting', reason: NOT_FOUND };
        if (!str(handle.cloudRunId)) await ctx.saveHandle({ ...handle, cloudRunId: run.runId });
        return follow(ctx, run);
      },
      async cancel(ctx, handle) {
        const runId = str(handle.cloudRunId) ?? matchStart(await d.list(), ctx.projectId, handle)?.runId ?? null;
        if (!runId) return;
        const known = d.runs.state.get().runs.get(runId);
        if (known && !isLive(known)) return;
        d.runs.put(await d.cancel(runId));
      },
    };
  };
}

export const cloudAgentDriver = cloudDriver(isCloudAgent, () => null);
/** A skill card names its skill: the back end refuses the skills it no longer starts. */
export const skillDriver = cloudDriver(isSkill, (n) => str(n.skill) || null);
