// The local video card: one job per run under a UUID saved before anything is sent, started once,
// then asked about every 2 s until it ends; a reloaded window only asks about it, so a job is never
// sent twice. The finished video is the card's "image" output.
import { linkedComfyEndpoint } from '../../../common/comfyAddress';
import { uuid } from '../../../common/ids';
import { num, str } from '../../../common/payload';
import { comfyVideo, type ComfyVideoReply } from '../../../generation/api';
import type { ComfyInput } from '../../../generation/requestBuilder';
import { errorText } from '../../../ipc/transport';
import type { CardDriver, StepContext, StepHandle, StepOutcome, WorkflowNode } from '../types';

export const COMFY_POLL_MS = 2000;

export interface ComfyDeps {
  call: typeof comfyVideo;
  newId: () => string;
  /** Waits `ms`, or less when `signal` aborts. */
  sleep: (ms: number, signal: AbortSignal) => Promise<void>;
  endpoint: () => string | null;
}

const defaults: ComfyDeps = {
  call: comfyVideo,
  newId: uuid,
  sleep: (ms, signal) =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      signal.addEventListener('abort', () => (clearTimeout(t), resolve()), { once: true });
    }),
  endpoint: linkedComfyEndpoint,
};

/** The job input from the card's settings and what flows in; the back end judges the values. */
export function comfyInput(ctx: StepContext, endpoint: string | null): ComfyInput {
  const { node, inputs } = ctx;
  const first = inputs.imagesByPort['first-frame']?.[0] ?? inputs.images[0];
  const last = inputs.imagesByPort['last-frame']?.[0];
  const prompt = [str(node.prompt) ?? '', ...inputs.texts].filter((t) => t.trim() !== '').join('\n\n');
  return {
    endpoint: str(node.endpoint) ?? endpoint ?? '',
    seconds: num(node.seconds) ?? 5,
    ratio: str(node.ratio) ?? 'auto',
    resolution: num(node.resolution) ?? 0.8,
    firstFrame: first?.assetId ?? '',
    lastFrame: last?.assetId ?? null,
    prompt,
  };
}

const STOPPED: StepOutcome = { status: 'failed', error: '已停止' };

export function comfyVideoDriver(deps: Partial<ComfyDeps> = {}): CardDriver {
  const d = { ...defaults, ...deps };

  /** Follows the job from a reply until it ends. */
  async function follow(ctx: StepContext, requestId: string, first: ComfyVideoReply): Promise<StepOutcome> {
    let reply = first;
    for (;;) {
      if (ctx.signal.aborted) return STOPPED;
      switch (reply.status) {
        case 'done':
          return reply.asset
            ? { status: 'done', outputs: { image: { type: 'image', assetIds: [reply.asset.id] } } }
            : { status: 'failed', error: reply.message };
        case 'failed':
        case 'cancelled':
          return { status: 'failed', error: reply.message };
        case 'unknown':
          // The job cannot be seen; it is never sent again, so the person decides.
          return { status: 'waiting', reason: reply.message };
        default:
          ctx.progress(reply.progress?.label ? `${reply.message}：${reply.progress.label}` : reply.message);
      }
      await d.sleep(COMFY_POLL_MS, ctx.signal);
      if (ctx.signal.aborted) return STOPPED;
      try {
        reply = await d.call('status', ctx.projectId, requestId);
      } catch (e) {
        return { status: 'failed', error: errorText(e) };
      }
    }
  }

  return {
    accepts: (node: WorkflowNode) => node.kind === 'comfy-video',
    async start(ctx) {
      const input = comfyInput(ctx, d.endpoint());
      const requestId = d.newId();
      await ctx.saveHandle({ comfyPromptId: requestId });
      let reply: ComfyVideoReply;
      try {
        reply = await d.call('start', ctx.projectId, requestId, input);
      } catch (e) {
        return { status: 'failed', error: errorText(e) };
      }
      return follow(ctx, requestId, reply);
    },
    async resume(ctx, handle: StepHandle) {
      const requestId = str(handle.comfyPromptId);
      // Without a saved id nothing was sent.
      if (!requestId) return this.start(ctx);
      let reply: ComfyVideoReply;
      try {
        reply = await d.call('status', ctx.projectId, requestId);
      } catch (e) {
        return { status: 'failed', error: errorText(e) };
      }
      return follow(ctx, requestId, reply);
    },
    async cancel(ctx, handle) {
      const requestId = str(handle.comfyPromptId);
      if (requestId) await d.call('cancel', ctx.projectId, requestId).catch(() => undefined);
    },
  };
}
