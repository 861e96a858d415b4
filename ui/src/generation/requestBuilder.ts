// What each generation engine can be asked for, and the request a prompt card sends. The page only
// offers combinations the back end accepts; `buildRequest` still refuses the rest with the back
// end's own text (its prefix included), so a card can show it before anything is sent.

export type Media = 'image' | 'video';
export type VideoKind = 'text2video' | 'image2video' | 'frames2video' | 'multimodal2video';
export type EngineKind = 'codex' | 'jimeng' | 'cloud' | 'seedance' | 'comfy' | 'openai';

export interface Engine {
  /** The choice's key in the card; for the job-based engines also the provider id sent. */
  id: string;
  kind: EngineKind;
  label: string;
  media: Media[];
}

export const ENGINES: Engine[] = [
  { id: 'codex', kind: 'codex', label: 'Codex', media: ['image'] },
  { id: 'jimeng', kind: 'jimeng', label: '即梦', media: ['image', 'video'] },
  { id: 'quorvelle-cloud', kind: 'cloud', label: 'Quorvelle Cloud 高清', media: ['image'] },
  { id: 'quorvelle-cloud-fast', kind: 'cloud', label: 'Quorvelle Cloud 快速', media: ['image'] },
  { id: 'quorvelle-cloud-lite', kind: 'cloud', label: 'Quorvelle Cloud 轻量', media: ['image'] },
  { id: 'seedance', kind: 'seedance', label: '方舟 Seedance 2.5（云端视频）', media: ['video'] },
  { id: 'comfy', kind: 'comfy', label: '本机 ComfyUI 视频', media: ['video'] },
  { id: 'openai', kind: 'openai', label: 'OpenAI 兼容接口', media: ['image'] },
];

export const engineOf = (id: string): Engine => ENGINES.find((e) => e.id === id) ?? ENGINES[0];

/** The engine a recorded provider id belongs to ("codex-cli" is how Codex jobs are recorded). */
export function engineForProvider(provider: string | null | undefined): Engine {
  if (!provider || provider === 'codex-cli' || provider === 'default') return engineOf('codex');
  if (provider.startsWith(SEEDANCE_PREFIX)) return engineOf('seedance');
  return ENGINES.find((e) => e.id === provider) ?? (provider.startsWith('quorvelle-cloud') ? ENGINES[2] : ENGINES[0]);
}

export const STANDARD_RATIOS = ['1:1', '3:4', '4:3', '2:3', '3:2', '16:9', '9:16'];
export const VIDEO_RATIOS = ['1:1', '3:4', '16:9', '4:3', '9:16', '21:9'];
export const VIDEO_KINDS: VideoKind[] = ['text2video', 'image2video', 'frames2video', 'multimodal2video'];
export const VIDEO_KIND_TEXT: Record<VideoKind, string> = {
  text2video: '文生视频',
  image2video: '图生视频',
  frames2video: '首尾帧',
  multimodal2video: '多参考',
};
export const COMFY_RATIOS = ['16:9', '9:16', '4:3', '3:4', '1:1', 'auto'];
export const COMFY_RESOLUTIONS = [0.6, 0.8, 1.0];
export const OPENAI_SIZES = ['1024x1024', '1536x1024', '1024x1536', 'auto'];
export const OPENAI_QUALITIES = ['auto', 'high', 'medium', 'low'];
export const SEEDANCE_RESOLUTIONS = ['480p', '720p', '1080p'];
const SEEDANCE_PREFIX = 'quorvelle-cloud-video_seedance25_';
const SEEDANCE_MODEL = 'seedance2.5';
const MAX_IMAGES = 4;

interface VideoModel {
  model: string;
  kinds: VideoKind[];
  min: number;
  max: number;
  resolutions: string[];
  images: number;
  videos: number;
}

// The Seedance models the Dreamina CLI takes, with what each accepts at submit.
export const VIDEO_MODELS: VideoModel[] = [
  {
    model: 'seedance2.5',
    kinds: VIDEO_KINDS,
    min: 4,
    max: 30,
    resolutions: ['480p', '720p', '1080p'],
    images: 30,
    videos: 10,
  },
  { model: 'seedance2.0', kinds: VIDEO_KINDS, min: 4, max: 15, resolutions: ['720p'], images: 9, videos: 3 },
  { model: 'seedance2.0fast', kinds: VIDEO_KINDS, min: 4, max: 15, resolutions: ['720p'], images: 9, videos: 3 },
  {
    model: 'seedance2.0_vip',
    kinds: VIDEO_KINDS,
    min: 4,
    max: 15,
    resolutions: ['720p', '1080p', '4k'],
    images: 9,
    videos: 3,
  },
  { model: 'seedance2.0fast_vip', kinds: VIDEO_KINDS, min: 4, max: 15, resolutions: ['720p'], images: 9, videos: 3 },
  { model: 'seedance2.0mini', kinds: VIDEO_KINDS, min: 4, max: 15, resolutions: ['720p'], images: 9, videos: 3 },
  {
    model: 'seedance1.5pro',
    kinds: ['frames2video', 'image2video'],
    min: 5,
    max: 12,
    resolutions: ['720p'],
    images: 9,
    videos: 3,
  },
  { model: 'seedance1.0fast', kinds: ['image2video'], min: 5, max: 10, resolutions: ['720p'], images: 9, videos: 3 },
];

const VIDEO_EXT = ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v'];
const IMAGE_EXT = ['png', 'jpg', 'jpeg', 'webp', 'bmp'];
const MAX_CLOUD_VIDEO_BYTES = 209_715_200;
const MAX_COMFY_PROMPT = 16_000;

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
const modelOf = (name: string) => VIDEO_MODELS.find((m) => m.model === name);

/**
 * What the engine offers for a draft. With the models the installed Dreamina CLI lists, its video
 * choices narrow to those (and to the resolutions both it and the submit rules take).
 */
export function offer(d: Draft, installed: InstalledVideoModel[] | null = null): Offer {
  const e = engineOf(d.engine);
  const multi = e.kind === 'jimeng' || e.kind === 'cloud';
  const base: Offer = {
    media: e.media,
    ratios: [],
    counts: [1],
    transparent: false,
    videoKinds: [],
    videoModels: [],
    durations: [],
    resolutions: [],
  };
  if (e.kind === 'openai') return { ...base, counts: range(1, MAX_IMAGES) };
  if (e.kind === 'comfy') return { ...base, durations: range(1, 15), resolutions: COMFY_RESOLUTIONS.map(String) };
  if (d.media === 'image')
    return { ...base, ratios: STANDARD_RATIOS, counts: multi ? range(1, MAX_IMAGES) : [1], transparent: multi };
  // Seedance through the cloud runs the one 2.5 model; the CLI offers the whole table.
  const models = e.kind === 'seedance' ? VIDEO_MODELS.filter((m) => m.model === SEEDANCE_MODEL) : VIDEO_MODELS;
  const kinds = VIDEO_KINDS.filter((k) => models.some((m) => m.kinds.includes(k)));
  const listed = e.kind === 'jimeng' && installed ? installed : null;
  const forKind = models.filter((x) => x.kinds.includes(d.video.kind));
  const narrowed = listed ? forKind.filter((x) => listed.some((i) => i.model_version === x.model)) : forKind;
  const usable = narrowed.length > 0 ? narrowed : forKind;
  const m = modelOf(d.video.model);
  const cli = listed?.find((i) => i.model_version === m?.model);
  const both = m?.resolutions.filter((r) => !cli || cli.resolutions.includes(r)) ?? [];
  return {
    ...base,
    ratios: d.video.kind === 'text2video' || d.video.kind === 'multimodal2video' ? VIDEO_RATIOS : [],
    videoKinds: kinds,
    videoModels: usable.map((x) => x.model),
    durations: m ? range(m.min, m.max) : [],
    resolutions: e.kind === 'seedance' ? SEEDANCE_RESOLUTIONS : both.length > 0 ? both : (m?.resolutions ?? []),
  };
}

const pick = <T>(value: T, allowed: T[], fallback: T): T => (allowed.includes(value) ? value : fallback);

/** The draft brought back inside what its engine offers (after the engine or mode changed). */
export function normalise(d: Draft, installed: InstalledVideoModel[] | null = null): Draft {
  const offered = (x: Draft) => offer(x, installed);
  const e = engineOf(d.engine);
  let out: Draft = { ...d, media: pick(d.media, e.media, e.media[0]) };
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
export const isVideoPath = (path: string) => VIDEO_EXT.includes(ext(path));

const JIMENG = '即梦: ';
const CLOUD = 'cloud: ';

/** The Dreamina CLI's rules for a video request (also run for cloud Seedance jobs at 720p). */
function dreaminaVideoRefusal(d: Draft, resolution: string): string | null {
  const v = d.video;
  const m = modelOf(v.model);
  if (!m || !m.kinds.includes(v.kind)) return JIMENG + '当前视频模式不支持此模型';
  if (v.duration < m.min || v.duration > m.max) return `${JIMENG}当前视频模型时长须为 ${m.min}–${m.max} 秒`;
  if (!m.resolutions.includes(resolution)) return JIMENG + '当前视频模型不支持此分辨率';
  let videos = 0;
  let images = 0;
  for (const r of d.references) {
    const x = ext(r.path);
    if (VIDEO_EXT.includes(x)) videos++;
    else if (IMAGE_EXT.includes(x)) images++;
    else return JIMENG + '视频参考仅支持图片或视频文件；首版不支持音频';
  }
  const fits =
    (v.kind === 'text2video' && images + videos === 0) ||
    (v.kind === 'image2video' && images === 1 && videos === 0) ||
    (v.kind === 'frames2video' && images === 2 && videos === 0) ||
    (v.kind === 'multimodal2video' && images + videos > 0 && images <= m.images && videos <= m.videos);
  if (!fits)
    return `${JIMENG}视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 ${m.images} 图 / ${m.videos} 视频`;
  if (!d.prompt.trim() && (v.kind === 'text2video' || v.kind === 'image2video')) return JIMENG + '请填写视频提示词';
  if (v.kind === 'text2video' || v.kind === 'multimodal2video') {
    const ratio = d.ratio.trim() || '16:9';
    if (!VIDEO_RATIOS.includes(ratio)) return JIMENG + '视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9';
  }
  return null;
}

/** Clip lengths against the model's bound, when the library knows them. */
function clipLengthRefusal(d: Draft): string | null {
  const max = d.video.model === SEEDANCE_MODEL ? 30 : 15;
  let total = 0;
  for (const r of d.references) {
    if (!isVideoPath(r.path) || r.duration == null) continue;
    if (r.duration < 2 || r.duration > max) return `${JIMENG}每条参考视频须为 2–${max} 秒`;
    total += r.duration;
  }
  return total > max ? `${JIMENG}参考视频总时长不得超过 ${max} 秒` : null;
}

function seedanceRefusal(d: Draft): string | null {
  if (!SEEDANCE_RESOLUTIONS.includes(d.video.resolution)) return CLOUD + '方舟视频仅支持 480p / 720p / 1080p';
  const dreamina = dreaminaVideoRefusal(d, '720p') ?? clipLengthRefusal(d);
  if (dreamina) return dreamina;
  if (!d.prompt.trim()) return CLOUD + '请填写视频提示词';
  for (const r of d.references) {
    if (isVideoPath(r.path)) {
      if (!['mp4', 'mov'].includes(ext(r.path))) return CLOUD + '方舟视频参考仅支持 MP4 / MOV';
      if (r.size != null && r.size > MAX_CLOUD_VIDEO_BYTES) return CLOUD + '每条参考视频不能超过 200 MiB';
    } else if (r.width != null && r.height != null) {
      const ratio = r.height > 0 ? r.width / r.height : 0;
      if (r.width < 300 || r.height < 300 || ratio < 0.4 || ratio > 2.5)
        return CLOUD + '方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间';
    }
  }
  return null;
}

function comfyRequest(d: Draft): Built {
  const c = d.comfy;
  if (!COMFY_RATIOS.includes(c.ratio)) return { kind: 'refused', text: '不支持的宽高比' };
  if (!COMFY_RESOLUTIONS.includes(c.resolution) || !Number.isFinite(c.seconds) || c.seconds < 1 || c.seconds > 15)
    return { kind: 'refused', text: '时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0' };
  const first = d.references[0]?.assetId ?? '';
  if (!first || !d.prompt.trim() || [...d.prompt].length > MAX_COMFY_PROMPT)
    return { kind: 'refused', text: '请提供首帧及 1–16000 字提示词' };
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

  const video = d.media === 'video';
  const multi = e.kind === 'jimeng' || (!video && e.kind === 'cloud');
  if (video && e.kind !== 'jimeng' && e.kind !== 'seedance')
    return { kind: 'refused', text: '请选择方舟或即梦 Seedance 2.5 视频参数' };
  if (!video && e.kind === 'seedance') return { kind: 'refused', text: '图片生成不能携带视频参数' };
  if (video && d.count >= 2) return { kind: 'refused', text: '视频生成暂不支持一次多张' };
  if (!video && d.count >= 5) return { kind: 'refused', text: '每次最多生成 4 张图片' };
  if (!video && d.count >= 2 && !multi)
    return { kind: 'refused', text: '当前生成引擎不支持多张，请改用即梦或 Quorvelle Cloud' };
  if (d.transparent && (video || !multi)) return { kind: 'refused', text: '透明图层仅即梦或 Quorvelle Cloud 生图支持' };
  if (!at.projectId || !at.threadId) return { kind: 'refused', text: '新生成任务必须归属于项目画板中的创作线程' };
  if (!video && d.references.some((r) => isVideoPath(r.path)))
    return { kind: 'refused', text: '图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片' };
  if (video) {
    const refused =
      e.kind === 'seedance'
        ? seedanceRefusal(d)
        : (dreaminaVideoRefusal(d, d.video.resolution) ?? clipLengthRefusal(d));
    if (refused) return { kind: 'refused', text: refused };
  }

  const provider = e.kind === 'seedance' ? SEEDANCE_PREFIX + d.video.resolution : e.id;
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
      parentAssetPath: from?.parentAssetPath ?? null,
      creativeRelation: from?.relation ?? null,
    },
  };
}
