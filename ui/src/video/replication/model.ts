// The replication cases as the page holds them, and the records it sends to the back end.
import { obj, str } from '../../common/payload';
import type {
  DouyinAcquisition as Acquisition,
  ReplicationCase as CaseItem,
  ReplicationJob as Job,
  ReplicationPreferences as Preferences,
  ReplicationProduct as Product,
  ReplicationSourceMethod as SourceMethod,
} from '../../ipc/types';

// The records the back end keeps are the ipc's types; the steps know them by these names.
export type { Acquisition, CaseItem, Job, Preferences, Product, SourceMethod };

export const NEW_CASE_TITLE = '未命名复刻任务';

// What a new case starts from when the stored preferences hold none.
export const DEFAULT_PERSONA = '短视频内容创作者，熟悉带货视频的节奏，语言口语化、真诚、有画面感。';
export const DEFAULT_RULES =
  '保留参考视频的结构和节奏；不照搬原文案；突出产品卖点；每个镜头一句话说明画面；总时长与参考视频相近。';

/** The persona and rules new cases start from: the stored ones when they are text, else ours. */
export function preferenceDefaults(prefs: unknown): { persona: string; rules: string } {
  const p = obj(prefs);
  const persona = str(p?.persona);
  const rules = str(p?.rules);
  return {
    persona: persona && persona.trim() ? persona : DEFAULT_PERSONA,
    rules: rules && rules.trim() ? rules : DEFAULT_RULES,
  };
}

/** A UUID without its dashes: the record id form the back end accepts. */
export const caseId = (uuid: string) => uuid.replaceAll('-', '').toLowerCase();

export function newCase(projectId: string, id: string, prefs: unknown): CaseItem {
  return {
    id,
    kind: 'case',
    projectId,
    title: NEW_CASE_TITLE,
    step: 1,
    sourceMethod: 'local',
    shareText: '',
    ...preferenceDefaults(prefs),
  };
}

// Keys the listing adds; a save sends the case alone.
const LISTED_ONLY = ['reference', 'mediaPath', 'acquisition', 'analysisJob', 'rewriteJob', 'createdAt', 'updatedAt'];

export function saveData(c: CaseItem, change: Partial<CaseItem> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = { ...c, ...change };
  for (const k of LISTED_ONLY) delete out[k];
  if (out.title === null) delete out.title;
  return out;
}

/** The listed cases with the page's unsaved or just-saved versions laid over them. */
export function withLocal(listed: CaseItem[], local: Map<string, CaseItem>): CaseItem[] {
  const seen = new Set(listed.map((c) => c.id));
  const extra = [...local.values()].filter((c) => !seen.has(c.id));
  // What the listing adds (job states, the reference) is always the listing's latest.
  const listedOnly = (c: CaseItem) => Object.fromEntries(LISTED_ONLY.filter((k) => k in c).map((k) => [k, c[k]]));
  return [...extra, ...listed.map((c) => (local.has(c.id) ? { ...c, ...local.get(c.id)!, ...listedOnly(c) } : c))];
}

export const STEPS = ['获取视频', '分析视频', '改写方向', '改写结果'] as const;

export const JOB_STATE: Record<string, string> = {
  queued: '排队中',
  analyzing: '分析中',
  rewriting: '改写中',
  analyzed: '分析完成',
  rewritten: '改写完成',
  failed: '失败',
  interrupted: '已中断',
  generating: '生成中',
  completed: '生成完成',
  imported: '已导入',
};

export const jobRunning = (j: Job | undefined) =>
  !!j && (j.state === 'queued' || j.state === 'analyzing' || j.state === 'rewriting');

/** The credits a cloud service costs, or null when the cloud does not offer it now. */
export function offered(capabilities: unknown, operation: string): number | null {
  const services = obj(capabilities)?.services;
  if (!Array.isArray(services)) return null;
  for (const s of services) {
    const o = obj(s);
    if (o?.operation !== operation) continue;
    return o.available === true && typeof o.credits === 'number' && o.credits > 0 ? o.credits : null;
  }
  return null;
}

// ---- Douyin acquisitions

export const ACQUISITION_STATE: Record<string, string> = {
  starting: '正在启动',
  waiting: '读取页面',
  downloading: '下载中',
  ready: '已获取',
  needs_login: '需要登录验证',
  failed: '获取失败',
  cancelled: '已取消',
  interrupted: '已中断',
};

/** What an acquisition offers: cancel while it runs, login when the site asks for one, retry otherwise. */
export function acquisitionActions(state: string): {
  running: boolean;
  cancel: boolean;
  login: boolean;
  retry: boolean;
} {
  const running = state === 'starting' || state === 'waiting' || state === 'downloading';
  return {
    running,
    cancel: running,
    login: state === 'needs_login',
    retry: !running && state !== 'needs_login' && state !== 'ready',
  };
}

/** The reference a ready acquisition of the case brought, newest first as the list gives them. */
export function acquiredReference(acquisitions: Acquisition[]): string | null {
  for (const a of acquisitions) {
    const id = a.state === 'ready' ? obj(a.reference)?.id : null;
    if (typeof id === 'string' && id) return id;
  }
  return null;
}

// ---- preferences

/** The stored preferences as the editor starts from them: our persona and rules fill in blanks,
 * products that are not objects are dropped, and keys the page does not know are kept. */
export function editablePreferences(stored: unknown): Preferences {
  const p = obj(stored) ?? {};
  const products = Array.isArray(p.products)
    ? p.products.flatMap((x) => {
        const o = obj(x);
        return o ? [{ ...o, id: str(o.id) ?? '', name: str(o.name) ?? '', description: str(o.description) ?? '' }] : [];
      })
    : [];
  return { ...p, ...preferenceDefaults(p), products };
}

/** Products that can go with a generation or rewrite: all three texts filled in. */
export const usableProducts = (prefs: unknown): Product[] =>
  editablePreferences(prefs).products.filter((x) => x.id.trim() && x.name.trim() && x.description.trim());

// ---- generation

export const RATIOS = ['9:16', '16:9', '1:1', '4:3', '3:4', '21:9'] as const;
export const SEEDANCE_VIDEO = {
  provider: 'quorvelle-cloud-video_seedance25_720p',
  model: 'seedance2.5',
  resolution: '720p',
};
export const INTERRUPTED_TEXT = '尚未确认生成提交，请在画板会话中检查，不会自动重复生成';

/** The newest generate job of a case from the project's job list (newest first). */
export const latestGeneration = (jobs: Job[], caseId: string): Job | undefined =>
  jobs.find((j) => j.operation === 'generate' && j.caseId === caseId);

/** What the page shows and offers for a generate job, from the state the back end tracked. An
 * interrupted one is never sent again by the page: only a new generation the person asks for. */
export function generationView(job: Job | undefined): {
  label: string;
  note: string | null;
  running: boolean;
  canGenerate: boolean;
  canImport: boolean;
  canExport: boolean;
} {
  if (!job) return { label: '', note: null, running: false, canGenerate: true, canImport: false, canExport: false };
  const output = !!job.outputAssetId;
  switch (job.state) {
    case 'generating':
      return {
        label: '生成中',
        note: job.message || null,
        running: true,
        canGenerate: false,
        canImport: false,
        canExport: false,
      };
    case 'completed':
      return {
        label: '生成完成',
        note: null,
        running: false,
        canGenerate: false,
        canImport: output,
        canExport: !!job.outputPath,
      };
    case 'imported':
      return {
        label: '已导入素材库',
        note: null,
        running: false,
        canGenerate: true,
        canImport: false,
        canExport: !!job.outputPath,
      };
    case 'interrupted':
      return {
        label: '已中断',
        note: INTERRUPTED_TEXT,
        running: false,
        canGenerate: true,
        canImport: false,
        canExport: false,
      };
    case 'failed':
      return {
        label: '生成失败',
        note: job.error || job.message || null,
        running: false,
        canGenerate: true,
        canImport: false,
        canExport: false,
      };
    default:
      return {
        label: JOB_STATE[job.state] ?? job.state,
        note: job.message || null,
        running: false,
        canGenerate: false,
        canImport: false,
        canExport: false,
      };
  }
}

export interface GenerateForm {
  prompt: string;
  productId: string;
  duration: number;
  ratio: string;
}

/** The generate record's data for `create`. */
export function generateData(c: CaseItem, form: GenerateForm, product: Product | undefined): Record<string, unknown> {
  return {
    operation: 'generate',
    title: c.title?.trim() ? c.title : '视频复刻',
    caseId: c.id,
    referenceId: c.referenceId ?? null,
    sourceRewriteId: c.appliedRewriteId || undefined,
    prompt: form.prompt,
    product: product ? { id: product.id, name: product.name, description: product.description } : null,
    duration: form.duration,
    ratio: form.ratio,
    provider: SEEDANCE_VIDEO.provider,
  };
}

/** The canvas generation that carries out a generate record: under the record's own job id and
 * turn key, so that the back end finds its output and a second submission is recognised. */
export function generationArgs(job: Job, projectId: string, threadId: string, form: GenerateForm) {
  if (!job.generationJobId || !job.generationTurnKey) throw new Error('生成记录缺少任务编号');
  return {
    prompt: form.prompt,
    referenceImages: [] as string[],
    media: 'video',
    videoOptions: {
      kind: 'text2video',
      model_version: SEEDANCE_VIDEO.model,
      duration: form.duration,
      video_resolution: SEEDANCE_VIDEO.resolution,
    },
    count: 1,
    ratio: form.ratio,
    provider: SEEDANCE_VIDEO.provider,
    projectId,
    threadId,
    jobId: job.generationJobId,
    turnKey: job.generationTurnKey,
  };
}
