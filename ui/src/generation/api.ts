// The generation commands and events the prompt cards use, typed. Kept beside the cards so that the
// job panel's own wrappers can live in their folder without the two meeting in one file.
import { listen } from '../ipc/client';
import {
  codexCreateImage,
  comfyVideo as sendComfyVideo,
  comfyVideoRuns as readComfyVideoRuns,
  getAssetsByIds,
  openaiSpikeGenerateImage,
} from '../ipc/commands';
import type { Asset } from '../ipc/types';
import type { EventHandler, Unlisten } from '../ipc/transport';
import type { ComfyInput, CreateImageArgs, OpenAiArgs } from './requestBuilder';

export const GENERATION_EVENTS = { chunk: 'codex://chunk', creative: 'creative://changed' } as const;

export { cancelCodexCreate, listGenJobs } from '../ipc/commands';
/** Generates pictures; the back end places them beside the card they were asked from. */
export const openaiGenerateImage = (args: OpenAiArgs, projectId: string, nodeId: string) =>
  openaiSpikeGenerateImage({ ...args, projectId, nodeId });
export const getAssets = (assetIds: string[]): Promise<Asset[]> => getAssetsByIds(assetIds);

export interface ComfyVideoReply {
  status: 'queued' | 'running' | 'done' | 'failed' | 'cancelled' | 'unknown';
  message: string;
  asset: Asset | null;
  progress: { label: string; value: number | null; max: number | null } | null;
  elapsedMs: number | null;
}
/** A call about one run; a start names the card the back end places the video beside. */
export const comfyVideo = (
  action: 'start' | 'status' | 'cancel',
  projectId: string,
  requestId: string,
  input: ComfyInput | null = null,
  nodeId: string | null = null,
) => sendComfyVideo({ action, projectId, requestId, input, nodeId }) as Promise<ComfyVideoReply>;

/** A run the back end recorded as started from a card and not yet ended. */
export interface ComfyVideoRun {
  requestId: string;
  nodeId: string;
  input: ComfyInput;
}
export const comfyVideoRuns = (projectId: string) => readComfyVideoRuns({ projectId }) as Promise<ComfyVideoRun[]>;

/** What every window hears after each call about a run. */
export interface ComfyVideoChange {
  requestId: string;
  projectId: string;
  nodeId: string | null;
  reply: ComfyVideoReply;
}
export const onComfyVideoChanged = (h: EventHandler<ComfyVideoChange>): Promise<Unlisten> =>
  listen('comfy://video-changed', h);

export const onChunk = (h: EventHandler<unknown>): Promise<Unlisten> => listen(GENERATION_EVENTS.chunk, h);
export const onCreativeChanged = (h: EventHandler<unknown>): Promise<Unlisten> => listen(GENERATION_EVENTS.creative, h);

/**
 * A generation turn: one call, which the back end receipts in its diagnostics from start to end.
 * Resolves with the job id when the job is done.
 */
export function createImage(args: CreateImageArgs): Promise<string> {
  return codexCreateImage({ ...args });
}
