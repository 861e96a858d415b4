// 识别文字: a picture layer's lettering read by the cloud and turned into an editable text layer.
// The job (key, layer, picture) is kept in the workspace as `textPending` before the first call,
// looked up by its key before it is ever created, and followed by polls until it ends.
import { JobEndedError, POLL_MS } from './split';

export const TEXT_IMAGE_MAX_SIDE = 1600;
/** The longest base64 text the back end takes: about 1 MB of JPEG. */
export const TEXT_IMAGE_MAX_BASE64 = 1_398_100;
export const TEXT_MAX_CHARS = 5000;

export const textTooLargeText = '文字识别图片超过 1 MB，请先缩小图层';
export const notSubmittedText = '原识别任务未提交，可双击图层直接转换文字。';
export const textInvalidText = '文字识别结果无效，原图层已保留';
export const noTextText = '未识别到清晰文字，原图层已保留';
export const textFailedText = '文字识别失败，原图层已保留';
export const textBusyText = '文字识别正在进行，请等待当前识别完成';

const RUNNING = new Set(['uploading', 'queued', 'leased', 'running', 'cancel_requested']);
const ENDED = new Set(['failed', 'cancelled', 'artifact_expired', 'rejected']);

export interface TextPending {
  allowCreate: boolean | null;
  idempotencyKey: string;
  userId: string;
  layerId: string;
  image: { mime: 'image/jpeg'; base64: string };
}

export interface RecognisedText {
  content: string;
  color: string;
  bold: boolean;
  align: 'left' | 'center' | 'right';
}

export interface TextJobDeps {
  cloud: (request: unknown) => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
  /** False once the editor is gone: the job is fetched on the next open. */
  live: () => boolean;
}

/** The size the layer is drawn at for recognition: its box, the longer side at most 1,600 px. */
export function textImageSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, TEXT_IMAGE_MAX_SIDE / Math.max(width, height));
  return {
    width: Math.max(1, Math.min(TEXT_IMAGE_MAX_SIDE, Math.round(width * scale))),
    height: Math.max(1, Math.min(TEXT_IMAGE_MAX_SIDE, Math.round(height * scale))),
  };
}

/** The JPEG's base64 text as the job takes it; a picture over the limit is refused before anything is kept. */
export function textImage(jpegDataUrl: string): TextPending['image'] {
  const prefix = 'data:image/jpeg;base64,';
  if (!jpegDataUrl.startsWith(prefix)) throw new Error('文字识别图片格式无效');
  const base64 = jpegDataUrl.slice(prefix.length);
  if (base64.length > TEXT_IMAGE_MAX_BASE64) throw new Error(textTooLargeText);
  return { mime: 'image/jpeg', base64 };
}

/** The recognised JSON object of a finished job (a surrounding code fence is allowed). */
export function readTextResult(text: unknown): RecognisedText {
  if (typeof text !== 'string') throw new JobEndedError(textInvalidText);
  const fenced = /^\s*```[a-zA-Z]*\s*\n?([\s\S]*?)\n?\s*```\s*$/.exec(text);
  let parsed: unknown;
  try {
    parsed = JSON.parse(fenced ? fenced[1] : text);
  } catch {
    throw new JobEndedError(textInvalidText);
  }
  const r = (parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}) as Record<string, unknown>;
  const content = r.text;
  if (typeof content !== 'string' || [...content].length > TEXT_MAX_CHARS) throw new JobEndedError(textInvalidText);
  if (content.trim() === '') throw new JobEndedError(noTextText);
  const color = typeof r.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(r.color) ? r.color : '#222222';
  const align = r.alignment === 'center' || r.alignment === 'right' ? r.alignment : 'left';
  return { content, color, bold: r.bold === true, align };
}

interface TextAnswer {
  status?: unknown;
  text?: unknown;
  error?: { message?: unknown } | null;
}

/**
 * Follows the recognition of `pending` to its text, or null when the editor closed first. A job
 * the cloud does not know is created only when the entry allows it; any other end throws.
 */
export async function driveTextJob(pending: TextPending, deps: TextJobDeps): Promise<RecognisedText | null> {
  const key = pending.idempotencyKey;
  while (deps.live()) {
    let answer = (await deps.cloud({ action: 'get_by_key', idempotency_key: key })) as TextAnswer | null;
    if (answer?.status === 'not_found') {
      if (pending.allowCreate !== true) throw new JobEndedError(notSubmittedText);
      answer = (await deps.cloud({
        action: 'create',
        idempotency_key: key,
        image: pending.image,
      })) as TextAnswer | null;
    }
    const status = answer?.status;
    if (status === 'succeeded') return readTextResult(answer?.text);
    if (typeof status === 'string' && ENDED.has(status)) {
      const message = answer?.error?.message;
      throw new JobEndedError(typeof message === 'string' && message ? message : textFailedText);
    }
    if (typeof status !== 'string' || !RUNNING.has(status)) throw new Error(textFailedText);
    await deps.wait(POLL_MS);
  }
  return null;
}
