// Cloud jobs of the layer editor: the request is kept in the workspace (`pending`) before anything
// is sent, the job is always looked up by its key first, and the request goes out only when the
// cloud does not know that key, so a job with an uncertain creation is never made twice.
export const splitBusyText = '这张图片正在拆分，请等待当前拆分完成';
export const serviceUnavailableText = '分层服务暂不可用，请检查登录、积分与服务配置';
export const POLL_MS = 2000;

const RUNNING = new Set(['uploading', 'queued', 'leased', 'running', 'cancel_requested']);
const ENDED = new Set(['failed', 'cancelled', 'artifact_expired', 'rejected']);

/** The job ended without a result: its request is done with. */
export class JobEndedError extends Error {}

export interface LayerRequest {
  idempotency_key: string;
  [key: string]: unknown;
}

export interface LayerPending {
  userId: string;
  layerId: string | null;
  request: LayerRequest;
}

export interface JobAnswer {
  status?: unknown;
  progress?: unknown;
  error?: { message?: unknown } | null;
  layer_result?: unknown;
}

export interface JobDeps {
  cloud: (request: unknown) => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
  /** False once the editor is gone: the job stays in the cloud and is fetched on the next open. */
  live: () => boolean;
  onProgress: (progress: number | null) => void;
}

/** The request of a whole-picture split, from the picture as PNG in base64. */
export function decomposeRequest(pngBase64: string, key: string): LayerRequest {
  return {
    idempotency_key: key,
    media: 'image',
    service: 'image_layer_decompose',
    prompt: '',
    reference_images: [{ mime: 'image/png', base64: pngBase64 }],
    layer_options: { operation: 'decompose', size: 'auto' },
  };
}

/** The request that draws one layer anew from a prompt, from the layer's picture as PNG in base64. */
export function editRequest(pngBase64: string, prompt: string, key: string): LayerRequest {
  return {
    idempotency_key: key,
    media: 'image',
    service: 'image_layer_edit',
    prompt: prompt.trim(),
    reference_images: [{ mime: 'image/png', base64: pngBase64 }],
    layer_options: { operation: 'edit', size: '2K' },
  };
}

export type LayerService = 'image_layer_decompose' | 'image_layer_edit';

/** Whether the quote offers `service`. */
export function offersService(quote: unknown, service: LayerService): boolean {
  const services = (quote as { services?: unknown } | null)?.services;
  return (
    Array.isArray(services) &&
    services.some(
      (s: { service?: unknown; available?: unknown } | null) => s?.service === service && s.available === true,
    )
  );
}

export const offersSplit = (quote: unknown) => offersService(quote, 'image_layer_decompose');

/** What a second layer job is refused with while `pending` runs. */
export const layerBusyText = (pending: Pick<LayerPending, 'layerId'>) =>
  pending.layerId == null ? splitBusyText : regenerateBusyText;
export const regenerateBusyText = '图层正在重新生成，请等待当前任务完成';

/** The new picture of a finished regeneration: a PNG or JPEG data URL, else null. */
export function regeneratedImage(answer: JobAnswer): string | null {
  const image = (answer.layer_result as { image?: unknown } | null)?.image;
  return typeof image === 'string' && /^data:image\/(png|jpeg);base64,./.test(image) ? image : null;
}

/**
 * Follows the job of `pending` to its end: the succeeded answer (with "layer_result"), or null
 * when the editor closed first. A job that ended otherwise throws the cloud's message.
 */
export async function driveLayerJob(pending: LayerPending, deps: JobDeps): Promise<JobAnswer | null> {
  const key = pending.request.idempotency_key;
  while (deps.live()) {
    let answer = (await deps.cloud({ action: 'get_by_key', idempotency_key: key })) as JobAnswer | null;
    if (answer?.status === 'not_found') answer = (await deps.cloud(pending.request)) as JobAnswer | null;
    const status = answer?.status;
    if (status === 'succeeded') return answer;
    if (typeof status === 'string' && ENDED.has(status)) {
      const message = answer?.error?.message;
      throw new JobEndedError(typeof message === 'string' && message ? message : serviceUnavailableText);
    }
    if (typeof status !== 'string' || !RUNNING.has(status)) throw new Error(serviceUnavailableText);
    deps.onProgress(typeof answer?.progress === 'number' ? answer.progress : null);
    await deps.wait(POLL_MS);
  }
  return null;
}
