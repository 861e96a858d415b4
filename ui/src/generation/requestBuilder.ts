// What each generation engine can be asked for, and the request a prompt card sends. The page only
// offers combinations the back end accepts (its declared limits, `engineLimits`); `buildRequest`
// still refuses the rest with the back end's own text (its prefix included), so a card can show it
// before anything is sent.
import { engineLimits, fillText } from './engineLimits';

export type Media = 'image' | 'video';
export type VideoKind = 'text2video' | 'image2video' | 'frames2video' | 'multimodal2video';
export type EngineKind = 'codex' | 'jimeng' | 'cloud' | 'seedance' | 'comfy' | 'openai';

export interface Engine {
  /** The choice's key in the card; for the job-based engines also the provider id sent. */
  id: string;
  kind: EngineKind;
  label: string;
  /** What the engines outside the recorded jobs make; the job engines' comes from the back end. */
  media?: Media[];
}

export const ENGINES: Engine[] = [
  { id: 'codex', kind: 'codex', label: 'Codex' },
  { id: 'jimeng', kind: 'jimeng', label: '即梦' },
  { id: 'quorvelle-cloud', kind: 'cloud', label: 'Quorvelle Cloud 高清' },
  { id: 'quorvelle-cloud-fast', kind: 'cloud', label: 'Quorvelle Cloud 快速' },
  { id: 'quorvelle-cloud-lite', kind: 'cloud', label: 'Quorvelle Cloud 轻量' },
  { id: 'seedance', kind: 'seedance', label: '方舟 Seedance 2.5（云端视频）' },
  { id: 'comfy', kind: 'comfy', label: '本机 ComfyUI 视频', media: ['video'] },
  { id: 'openai', kind: 'openai', label: 'OpenAI 兼容接口', media: ['image'] },
];

export const engineOf = (id: string): Engine => ENGINES.find((e) => e.id === id) ?? ENGINES[0];

/** The back end's limits of a job engine (Codex, Dreamina, the cloud and Seedance). */
const jobEngine = (kind: EngineKind) => engineLimits().jobs.engines.find((e) => e.engine === kind);

/** What an engine makes: the back end's word for the job engines. */
const mediaOf = (e: Engine): Media[] => (jobEngine(e.kind)?.media as Media[] | undefined) ?? e.media ?? [];

const seedancePrefix = () => jobEngine('seedance')?.provider ?? SEEDANCE_PREFIX;

/** The engine a recorded provider id belongs to ("codex-cli" is how Codex jobs are recorded). */
export function engineForProvider(provider: string | null | undefined): Engine {
  if (!provider || provider === 'codex-cli' || provider === 'default') return engineOf('codex');
  if (provider.startsWith(seedancePrefix())) return engineOf('seedance');
  return ENGINES.find((e) => e.id === provider) ?? (provider.startsWith('quorvelle-cloud') ? ENGINES[2] : ENGINES[0]);
}

export const VIDEO_KIND_TEXT: Record<VideoKind, string> = {
  text2video: '文生视频',
  image2video: '图生视频',
  frames2video: '首尾帧',
  multimodal2video: '多参考',
};
// How the page names the cloud's Seedance jobs and the one model they run.
const SEEDANCE_PREFIX = 'quorvelle-cloud-video_seedance25_';
const SEEDANCE_MODEL = 'seedance2.5';

interface VideoModel {
  model: string;
  kinds: VideoKind[];
  min: number;
  max: number;
  resolutions: string[];
  images: number;
  videos: number;
}

const videoLimits = () => engineLimits().jimeng_video;
const videoKinds = () => videoLimits().kinds as VideoKind[];

// The Seedance models the Dreamina CLI takes, with what each accepts at submit.
export const videoModels = (): VideoModel[] =>
  videoLimits().models.map((m) => ({
    model: m.model_version,
    kinds: m.kinds as VideoKind[],
    min: m.min_duration,
    max: m.max_duration,
    resolutions: m.resolutions,
    images: m.max_images,
    videos: m.max_videos,
  }));

/** A reference picture or clip: a library file, and the canvas card it came from when it did. */
export interface Reference {
  path: string;
  nodeId: string | null;
  assetId: string | null;
  name?: string;
  width?: number | null;
  height?: number | null;
  /** Seconds, for clips. */
  duration?: number | null;
  size?: number | null;
}

export interface VideoChoice {
  kind: VideoKind;
  model: string;
  duration: number;
  resolution: string;
}

export interface Draft {
  engine: string;
  media: Media;
  prompt: string;
  /** Empty: the engine's own choice (from the first reference, or its default). */
  ratio: string;
  count: number;
  transparent: boolean;
  video: VideoChoice;
  comfy: { endpoint: string; seconds: number; ratio: string; resolution: number };
  openai: { size: string; quality: string };
  references: Reference[];
  /** A confirmed visual profile the picture follows. */
  visualProfileId?: string | null;
}

export const DEFAULT_COMFY_ENDPOINT = 'http://127.0.0.1:18188';

export function newDraft(prompt = '', engine = 'codex'): Draft {
  return withEngine(
    {
      engine: 'codex',
      media: 'image',
      prompt,
      ratio: '',
      count: 1,
      transparent: false,
      video: { kind: 'text2video', model: SEEDANCE_MODEL, duration: 5, resolution: '720p' },
      comfy: { endpoint: DEFAULT_COMFY_ENDPOINT, seconds: 5, ratio: 'auto', resolution: 0.8 },
      openai: { size: '1024x1024', quality: 'auto' },
      references: [],
    },
    engine,
  );
}

/** Where the card continues an earlier turn: its session and the output card it grows from. */
export interface Continuation {
  jobId: string;
  sessionId: string | null;
  parentNodeId: string | null;
  parentAssetPath: string | null;
  relation: 'continued' | 'retry' | 'branch' | null;
  conversationId?: string | null;
}

export interface Placement {
  projectId: string | null;
  threadId: string | null;
  jobId: string;
  turnKey: string;
}

/** The arguments of the generation command, camelCase as the back end reads them. */
export interface CreateImageArgs {
  prompt: string;
  referenceImages: string[];
  referenceNodeIds: (string | null)[] | null;
  media: Media;
  videoOptions: { kind: string; model_version: string; duration: number; video_resolution: string } | null;
  count: number;
  transparent: boolean;
  sessionId: string | null;
  ratio: string | null;
  provider: string;
  projectId: string | null;
  threadId: string | null;
  jobId: string;
  turnKey: string;
  conversationId: string | null;
  parentNodeId: string | null;
  parentAssetPath: string | null;
  creativeRelation: 'continued' | 'retry' | 'branch' | null;
  /** A visible prompt card of the same thread whose place the turn's card takes. */
  retryAnchorNodeId?: string | null;
  visualProfileId?: string | null;
}

export interface OpenAiArgs {
  prompt: string;
  referenceImages: string[];
  n: number;
  size: string;
  quality: string;
}

export interface ComfyInput {
  endpoint: string;
  seconds: number;
  ratio: string;
  resolution: number;
  firstFrame: string;
  lastFrame: string | null;
  prompt: string;
}

export type Built =
  | { kind: 'job'; args: CreateImageArgs }
  | { kind: 'openai'; args: OpenAiArgs }
  | { kind: 'comfy'; input: ComfyInput }
  | { kind: 'refused'; text: string };

// ---- what the card offers

export interface Offer {
  media: Media[];
  ratios: string[];
  counts: number[];
  transparent: boolean;
  videoKinds: VideoKind[];
  videoModels: string[];
  durations: number[];
  resolutions: string[];
}

/** A Seedance model the installed Dreamina CLI lists for a mode (its model-list command). */
export interface InstalledVideoModel {
  model_version: string;
  resolutions: string[];
  min_duration: number;
  max_duration: number;
}

const range = (min: number, max: number) => Array.from({ length: max - min + 1 }, (_, i) => min + i);
const modelOf = (name: string) => videoModels().find((m) => m.model === name);

/**
 * What the engine offers for a draft. With the models the installed Dreamina CLI lists, its video
 * choices narrow to those (and to the resolutions both it and the submit rules take).
 */
export function offer(d: Draft, installed: InstalledVideoModel[] | null = null): Offer {
  const L = engineLimits();
  const e = engineOf(d.engine);
  const maxImages = jobEngine(e.kind)?.max_images ?? 1;
  const base: Offer = {
    media: mediaOf(e),
    ratios: [],
    counts: [1],
    transparent: false,
    videoKinds: [],
    videoModels: [],
    durations: [],
    resolutions: [],
  };
  if (e.kind === 'openai') return { ...base, counts: range(1, L.openai.max_images) };
  if (e.kind === 'comfy')
    return {
      ...base,
      durations: range(L.comfy.min_seconds, L.comfy.max_seconds),
      resolutions: L.comfy.resolutions.map(String),
    };
  if (d.media === 'image')
    return {
      ...base,
      ratios: L.image_ratios,
      counts: range(1, maxImages),
      transparent: jobEngine(e.kind)?.transparent ?? false,
    };
  // Seedance through the cloud runs the one 2.5 model; the CLI offers the whole table.
  const all = videoModels();
  const models = e.kind === 'seedance' ? all.filter((m) => m.model === SEEDANCE_MODEL) : all;
  const kinds = videoKinds().filter((k) => models.some((m) => m.kinds.includes(k)));
  const listed = e.kind === 'jimeng' && installed ? installed : null;
  const forKind = models.filter((x) => x.kinds.includes(d.video.kind));
  const narrowed = listed ? forKind.filter((x) => listed.some((i) => i.model_version === x.model)) : forKind;
  const usable = narrowed.length > 0 ? narrowed : forKind;
  const m = modelOf(d.video.model);
  const cli = listed?.find((i) => i.model_version === m?.model);
  const both = m?.resolutions.filter((r) => !cli || cli.resolutions.includes(r)) ?? [];
  return {
    ...base,
    ratios: d.video.kind === 'text2video' || d.video.kind === 'multimodal2video' ? L.jimeng_video.ratios : [],
    videoKinds: kinds,
    videoModels: usable.map((x) => x.model),
    durations: m ? range(m.min, m.max) : [],
    resolutions: e.kind === 'seedance' ? L.seedance.resolutions : both.length > 0 ? both : (m?.resolutions ?? []),
  };
}

const pick = <T>(value: T, allowed: T[], fallback: T): T => (allowed.includes(value) ? value : fallback);

/** The draft brought back inside what its engine offers (after the engine or mode changed). */
export function normalise(d: Draft, installed: InstalledVideoModel[] | null = null): Draft {
  const offered = (x: Draft) => offer(x, installed);
  const e = engineOf(d.engine);
  const media = mediaOf(e);
  let out: Draft = { ...d, media: pick(d.media, media, media[0]) };
  if (out.media === 'video' && (e.kind === 'jimeng' || e.kind === 'seedance')) {
    // Each choice narrows the next: mode, then model, then its lengths and resolutions.
    const kind = pick(out.video.kind, offered(out).videoKinds, offered(out).videoKinds[0]);
    out = { ...out, video: { ...out.video, kind } };
    const model = pick(out.video.model, offered(out).videoModels, offered(out).videoModels[0]);
    out = { ...out, video: { ...out.video, model } };
    const o = offered(out);
    const resolution = pick(
      out.video.resolution,
      o.resolutions,
      o.resolutions.includes('720p') ? '720p' : o.resolutions[0],
    );
    out = {
      ...out,
      video: { ...out.video, duration: pick(out.video.duration, o.durations, o.durations[0]), resolution },
    };
  }
  const o = offered(out);
  return {
    ...out,
    count: pick(out.count, o.counts, 1),
    transparent: o.transparent && out.transparent,
    ratio: pick(out.ratio, ['', ...o.ratios], ''),
  };
}

export function withEngine(d: Draft, engine: string): Draft {
  return normalise({ ...d, engine });
}

// ---- the request

const ext = (path: string) => {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};
export const isVideoPath = (path: string) => videoLimits().video_extensions.includes(ext(path));

/** The Dreamina CLI's rules for a video request (also run for cloud Seedance jobs at 720p). */
function dreaminaVideoRefusal(d: Draft, resolution: string): string | null {
  const L = videoLimits();
  const v = d.video;
  const m = modelOf(v.model);
  if (!m || !m.kinds.includes(v.kind)) return L.model_text;
  if (v.duration < m.min || v.duration > m.max) return fillText(L.duration_text, { min: m.min, max: m.max });
  if (!m.resolutions.includes(resolution)) return L.resolution_text;
  let videos = 0;
  let images = 0;
  for (const r of d.references) {
    const x = ext(r.path);
    if (L.video_extensions.includes(x)) videos++;
    else if (L.image_extensions.includes(x)) images++;
    else return L.file_type_text;
  }
  const fits =
    (v.kind === 'text2video' && images + videos === 0) ||
    (v.kind === 'image2video' && images === 1 && videos === 0) ||
    (v.kind === 'frames2video' && images === 2 && videos === 0) ||
    (v.kind === 'multimodal2video' && images + videos > 0 && images <= m.images && videos <= m.videos);
  if (!fits) return fillText(L.references_text, { images: m.images, videos: m.videos });
  if (!d.prompt.trim() && (v.kind === 'text2video' || v.kind === 'image2video')) return L.prompt_text;
  if (v.kind === 'text2video' || v.kind === 'multimodal2video') {
    const ratio = d.ratio.trim() || L.default_ratio;
    if (!L.ratios.includes(ratio)) return L.ratio_text;
  }
  return null;
}

/** Clip lengths against the model's bound, when the library knows them. */
function clipLengthRefusal(d: Draft): string | null {
  const L = engineLimits().reference_clips;
  const max = d.video.model === L.long_model ? L.long_max_seconds : L.max_seconds;
  let total = 0;
  for (const r of d.references) {
    if (!isVideoPath(r.path) || r.duration == null) continue;
    if (r.duration < L.min_seconds || r.duration > max) return fillText(L.clip_text, { max });
    total += r.duration;
  }
  return total > max ? fillText(L.total_text, { max }) : null;
}

function seedanceRefusal(d: Draft): string | null {
  const L = engineLimits().seedance;
  if (!L.resolutions.includes(d.video.resolution)) return L.resolution_text;
  const dreamina = dreaminaVideoRefusal(d, L.checked_as_resolution) ?? clipLengthRefusal(d);
  if (dreamina) return dreamina;
  if (!d.prompt.trim()) return L.prompt_text;
  for (const r of d.references) {
    if (isVideoPath(r.path)) {
      if (!L.video_extensions.includes(ext(r.path))) return L.video_type_text;
      if (r.size != null && r.size > L.max_video_bytes) return L.video_size_text;
    } else if (r.width != null && r.height != null) {
      const ratio = r.height > 0 ? r.width / r.height : 0;
      if (
        r.width < L.min_image_side ||
        r.height < L.min_image_side ||
        ratio < L.min_image_ratio ||
        ratio > L.max_image_ratio
      )
        return L.image_text;
    }
  }
  return null;
}

function comfyRequest(d: Draft): Built {
  const L = engineLimits().comfy;
  const c = d.comfy;
  if (!L.ratios.includes(c.ratio)) return { kind: 'refused', text: L.ratio_text };
  if (
    !L.resolutions.includes(c.resolution) ||
    !Number.isFinite(c.seconds) ||
    c.seconds < L.min_seconds ||
    c.seconds > L.max_seconds
  )
    return { kind: 'refused', text: L.size_text };
  const first = d.references[0]?.assetId ?? '';
  if (!first || !d.prompt.trim() || [...d.prompt].length > L.max_prompt_chars)
    return { kind: 'refused', text: L.start_text };
  return {
    kind: 'comfy',
    input: {
      endpoint: c.endpoint.trim(),
      seconds: c.seconds,
      ratio: c.ratio,
      resolution: c.resolution,
      firstFrame: first,
      lastFrame: d.references[1]?.assetId ?? null,
      prompt: d.prompt,
    },
  };
}

/**
 * The request for a draft placed in a thread (`at`), optionally continuing an earlier turn. The
 * same checks, in the same order, as the back end makes before it records a job.
 */
export function buildRequest(d: Draft, at: Placement, from: Continuation | null = null): Built {
  const e = engineOf(d.engine);
  if (e.kind === 'openai') {
    return {
      kind: 'openai',
      args: {
        prompt: d.prompt,
        referenceImages: d.references.map((r) => r.path),
        n: d.count,
        size: d.openai.size,
        quality: d.openai.quality,
      },
    };
  }
  if (e.kind === 'comfy') return comfyRequest(d);

  const L = engineLimits().jobs;
  const limits = jobEngine(e.kind);
  const media = mediaOf(e);
  const video = d.media === 'video';
  const most = Math.max(...L.engines.map((x) => x.max_images));
  const refused = (text: string): Built => ({ kind: 'refused', text });
  if (video && !media.includes('video')) return refused(L.video_engine_text);
  if (!video && !media.includes('image')) return refused(L.video_options_text);
  if (video && d.count >= 2) return refused(L.video_count_text);
  if (!video && d.count > most) return refused(L.max_images_text);
  if (!video && d.count > (limits?.max_images ?? 1)) return refused(L.single_image_text);
  if (d.transparent && (video || !limits?.transparent)) return refused(L.transparent_text);
  if (!at.projectId || !at.threadId) return refused(L.thread_text);
  if (!video && d.references.some((r) => isVideoPath(r.path))) return refused(L.video_reference_text);
  if (video) {
    const refused =
      e.kind === 'seedance'
        ? seedanceRefusal(d)
        : (dreaminaVideoRefusal(d, d.video.resolution) ?? clipLengthRefusal(d));
    if (refused) return { kind: 'refused', text: refused };
  }

  const provider = e.kind === 'seedance' ? seedancePrefix() + d.video.resolution : e.id;
  const anyNode = d.references.some((r) => r.nodeId !== null);
  return {
    kind: 'job',
    args: {
      prompt: d.prompt,
      referenceImages: d.references.map((r) => r.path),
      referenceNodeIds: anyNode ? d.references.map((r) => r.nodeId) : null,
      media: d.media,
      videoOptions: video
        ? {
            kind: d.video.kind,
            model_version: e.kind === 'seedance' ? SEEDANCE_MODEL : d.video.model,
            duration: d.video.duration,
            video_resolution: d.video.resolution,
          }
        : null,
      count: video ? 1 : d.count,
      transparent: !video && d.transparent,
      sessionId: from?.sessionId ?? null,
      ratio: d.ratio.trim() || null,
      provider,
      projectId: at.projectId,
      threadId: at.threadId,
      jobId: from?.jobId ?? at.jobId,
      turnKey: at.turnKey,
      conversationId: from?.conversationId ?? null,
      parentNodeId: from?.parentNodeId ?? null,
      ...(d.visualProfileId && !video ? { visualProfileId: d.visualProfileId } : {}),
      parentAssetPath: from?.parentAssetPath ?? null,
      creativeRelation: from?.relation ?? null,
    },
  };
}
