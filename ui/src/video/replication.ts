// The replication cases as the page holds them, and the records it sends to the back end.
import { obj, str } from '../common/payload';

export const NEW_CASE_TITLE = '未命名复刻任务';

// What a new case starts from when the stored preferences hold none.
export const DEFAULT_PERSONA = '短视频内容创作者，熟悉带货视频的节奏，语言口语化、真诚、有画面感。';
export const DEFAULT_RULES =
  '保留参考视频的结构和节奏；不照搬原文案；突出产品卖点；每个镜头一句话说明画面；总时长与参考视频相近。';

export type SourceMethod = 'douyin' | 'local' | 'library';

export interface Job {
  id: string;
  state: string;
  message?: string;
  error?: string;
  analysis?: string;
  rewrittenText?: string;
  createdAt?: string;
}

/** One item of the case list: the case as stored plus what the listing found for it. */
export interface CaseItem {
  id: string;
  kind: 'case';
  projectId: string;
  title?: string | null;
  step?: number;
  sourceMethod?: SourceMethod;
  shareText?: string;
  analysisText?: string;
  persona?: string;
  rules?: string;
  referenceId?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
  appliedAnalysisId?: string;
  appliedRewriteId?: string;
  rewriteDirection?: string;
  rewrittenText?: string;
  reference?: { id: string; name?: string } | null;
  mediaPath?: string;
  analysisJob?: Job;
  rewriteJob?: Job;
  [key: string]: unknown;
}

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
  return [...extra, ...listed.map((c) => (local.has(c.id) ? { ...c, ...local.get(c.id)! } : c))];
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
