// What the agent is told about a generation it asked for, read from the job the back end keeps.
import { list, obj, str } from '../../common/payload';
import { sessionNodeIdOf } from './ids';

export type GenerationAnswer =
  { submitted: { jobId: string; turnKey: string; sessionNodeId: string } } | { images: string[] } | { error: string };

export const NO_IMAGES = '生成已结束，但没有得到图片';
export const FAILED = '生成失败';
export const CANCELLED = '生成已取消';

/**
 * The answer for a job report, or null while there is nothing to say yet (no job stored). A
 * stored job still running is answered with its receipt: the agent goes on without waiting.
 */
export function answerFromJob(report: unknown, ids: { jobId: string; turnKey: string }): GenerationAnswer | null {
  const r = obj(report);
  if (!r) return null;
  const error = str(r.error);
  switch (str(r.status)) {
    case 'done': {
      const images = list(r.images).filter((p): p is string => typeof p === 'string' && p !== '');
      return images.length > 0 ? { images } : { error: error ?? NO_IMAGES };
    }
    case 'failed':
      return { error: error ?? FAILED };
    case 'cancelled':
      return { error: error ?? CANCELLED };
    default:
      return { submitted: { ...ids, sessionNodeId: sessionNodeIdOf(ids.jobId, ids.turnKey) } };
  }
}

/** The request the agent wrote, in the form the answer must repeat. */
export interface GenerationRequest {
  id: string;
  prompt: string;
  images: string[];
  ratio: string | null;
}

export function readGenerationRequest(v: unknown): GenerationRequest | null {
  const r = obj(v);
  const id = str(r?.id);
  const prompt = str(r?.prompt);
  if (!r || !id || prompt === null) return null;
  return {
    id,
    prompt,
    images: list(r.images).filter((p): p is string => typeof p === 'string'),
    ratio: str(r.ratio),
  };
}
