// The generation card: one job on the run's thread, its prompt card recorded on the workflow card
// before the job is sent, so that a reloaded window finds the job instead of sending it again.
import { ulid } from '../../../common/ids';
import { list, obj, str } from '../../../common/payload';
import { listen } from '../../../ipc/client';
import {
  agentDsWorkflowGenerationJob,
  canvasGet,
  cancelCodexCreate,
  codexCreateImage,
  getAssetsByIds,
} from '../../../ipc/commands';
import type { CardDriver, ImageInput, StepContext, StepHandle, StepOutcome } from '../types';
import { sleep } from './wait';

export const CREATIVE_CHANGED = 'creative://changed';
const ENDED = new Set(['done', 'failed', 'cancelled']);
/** How long a job the back end has not recorded yet is given before it is sent (again). */
export const UNSEEN_JOB_WAIT_MS = 10_000;
/** A missed event is made up for by asking now and then. */
const POLL_MS = 5_000;

export const promptNodeId = (jobId: string, turnKey: string) => `gen-prompt:${jobId}:${turnKey}:0`;
const outputPrefix = (jobId: string, turnKey: string) => `gen-output:${jobId}:${turnKey}:`;

interface JobReport {
  status: string;
  error: string | null;
}
const reportOf = (v: unknown): JobReport | null => {
  const o = obj(v);
  return o ? { status: str(o.status) ?? '', error: str(o.error) } : null;
};

async function outputsOf(ctx: StepContext, jobId: string, turnKey: string): Promise<StepOutcome> {
  const prefix = outputPrefix(jobId, turnKey);
  const snap = await canvasGet(ctx.projectId);
  const made = snap.nodes.filter((n) => n.id.startsWith(prefix) && n.hiddenAt === null);
  const nodeIds = made.map((n) => n.id);
  const assetIds = made.map((n) => n.assetId ?? '');
  return {
    status: 'done',
    outputs: { image: { type: 'image', nodeIds, assetIds } },
    resultNodeIds: [promptNodeId(jobId, turnKey), ...nodeIds],
  };
}

/** Waits for the job's end, by its event or, failing that, by asking. */
async function untilEnded(
  ctx: StepContext,
  h: { jobId: string; turnKey: string },
  signal = ctx.signal,
): Promise<JobReport> {
  let ended: ((r: JobReport) => void) | null = null;
  const byEvent = new Promise<JobReport>((resolve) => (ended = resolve));
  const stop = await listen<Record<string, unknown> | null>(CREATIVE_CHANGED, ({ payload: p }) => {
    if (p?.jobId === h.jobId && ENDED.has(str(p.status) ?? '')) ended?.({ status: str(p.status)!, error: null });
  });
  try {
    for (;;) {
      const polled = sleep(POLL_MS, signal).then(() => null);
      const r = await Promise.race([byEvent, polled]);
      if (r) return r;
      const asked = reportOf(await agentDsWorkflowGenerationJob(h));
      if (asked && ENDED.has(asked.status)) return asked;
    }
  } finally {
    stop();
  }
}

async function finish(ctx: StepContext, h: { jobId: string; turnKey: string }, r: JobReport): Promise<StepOutcome> {
  if (r.status === 'done') return outputsOf(ctx, h.jobId, h.turnKey);
  const error = r.error ?? reportOf(await agentDsWorkflowGenerationJob(h))?.error;
  return { status: 'failed', error: error || (r.status === 'cancelled' ? '生成已取消' : '生成失败') };
}

async function submit(ctx: StepContext, h: { jobId: string; turnKey: string }): Promise<StepOutcome> {
  const n = ctx.node;
  const texts = ctx.inputs.texts.filter((t) => t.trim() !== '');
  const prompt = [str(n.prompt) ?? '', ...texts].filter((t) => t !== '').join('\n\n');
  const images: ImageInput[] = ctx.inputs.images;
  const ids = images.map((i) => i.assetId).filter((x): x is string => !!x);
  const paths = new Map((ids.length ? await getAssetsByIds(ids) : []).map((a) => [a.id, a.store_path]));
  const refs = images.flatMap((i) => {
    const path = i.assetId ? paths.get(i.assetId) : null;
    return path ? [{ path, nodeId: i.nodeId ?? null }] : [];
  });
  const anyNode = refs.some((r) => r.nodeId !== null);
  // Subscribed before sending, so the end of a quick job is not missed.
  const waiting = new AbortController();
  const onStop = () => waiting.abort();
  ctx.signal.addEventListener('abort', onStop, { once: true });
  const ending = untilEnded(ctx, h, waiting.signal);
  ending.catch(() => {});
  try {
    await codexCreateImage({
      prompt,
      referenceImages: refs.map((r) => r.path),
      referenceNodeIds: anyNode ? refs.map((r) => r.nodeId) : null,
      ratio: str(n.ratio) || null,
      provider: str(n.provider) || null,
      projectId: ctx.projectId,
      threadId: ctx.run.threadId,
      visualProfileId: ctx.inputs.profile?.profileId ?? null,
      jobId: h.jobId,
      turnKey: h.turnKey,
    });
  } catch (e) {
    // Refused: there is no job to wait for.
    waiting.abort();
    throw e;
  }
  return finish(ctx, h, await ending);
}

export const generationDriver: CardDriver = {
  accepts: (node) => node.kind === 'generation',
  async start(ctx) {
    const h = { jobId: ulid(), turnKey: ulid() };
    const sessions = list(ctx.node.sessionNodeIds).filter((x): x is string => typeof x === 'string');
    await ctx.saveHandle(h, { sessionNodeIds: [...sessions, promptNodeId(h.jobId, h.turnKey)] });
    return submit(ctx, h);
  },
  async resume(ctx, handle) {
    const h = { jobId: str(handle.jobId) ?? '', turnKey: str(handle.turnKey) ?? '' };
    let r = reportOf(await agentDsWorkflowGenerationJob(h));
    if (!r) {
      // The send may still be on its way to being recorded: look once more before sending it.
      await sleep(UNSEEN_JOB_WAIT_MS, ctx.signal);
      r = reportOf(await agentDsWorkflowGenerationJob(h));
      if (!r) return submit(ctx, h);
    }
    if (!ENDED.has(r.status)) r = await untilEnded(ctx, h);
    return finish(ctx, h, r);
  },
  async cancel(_ctx, handle: StepHandle) {
    if (typeof handle.jobId === 'string') await cancelCodexCreate(handle.jobId);
  },
};
