// What the visual-profile screen works out without the back end: rule grouping, the draft it
// saves, the share file it reads and the checks it makes before a call.
import type { RuleEdit, VisualProfileCoverage, VisualRule } from '../ipc/types';

export const CATEGORIES = ['composition', 'light', 'palette', 'mood', 'material', 'medium', 'layout'] as const;
export const POLARITIES = ['must', 'prefer', 'avoid'] as const;

export const CATEGORY_LABEL: Record<string, string> = {
  composition: '构图',
  light: '光线',
  palette: '色彩',
  mood: '氛围',
  material: '材质',
  medium: '类型',
  layout: '版式',
};
export const POLARITY_LABEL: Record<string, string> = { must: '必须', prefer: '倾向', avoid: '避免' };
export const STATUS_LABEL: Record<string, string> = { draft: '草稿', confirmed: '已确认', archived: '已归档' };
export const EXTRACTOR_LABEL: Record<string, string> = {
  local_baseline: '本地提炼',
  cloud_model: '云端提炼',
  shared_file: '导入',
};

export const categoryLabel = (c: string) => CATEGORY_LABEL[c] ?? c;
export const polarityLabel = (p: string) => POLARITY_LABEL[p] ?? p;

/** One rule as the editor holds it; `key` only tells rows apart on the page. */
export interface EditableRule {
  key: number;
  category: string;
  value: string;
  polarity: string;
  confidence: number;
  supportingAssetIds: string[];
  opposingAssetIds: string[];
}

let nextKey = 1;
export function editableRules(rules: VisualRule[]): EditableRule[] {
  return rules.map((r) => ({
    key: nextKey++,
    category: r.category,
    value: r.value,
    polarity: r.polarity,
    confidence: r.confidence,
    supportingAssetIds: r.supportingAssetIds,
    opposingAssetIds: r.opposingAssetIds,
  }));
}

export function newRule(category: string, polarity: string): EditableRule {
  return { key: nextKey++, category, value: '', polarity, confidence: 0, supportingAssetIds: [], opposingAssetIds: [] };
}

const rank = (list: readonly string[], v: string) => {
  const i = list.indexOf(v);
  return i < 0 ? list.length : i;
};

export interface RuleGroup {
  category: string;
  polarity: string;
  rules: EditableRule[];
}

/**
 * The rules as the page shows them: by category, then polarity, in the fixed orders; the load
 * order is kept inside a group. Unknown categories and polarities come last, by their text.
 */
export function groupRules(rules: EditableRule[]): RuleGroup[] {
  const groups = new Map<string, RuleGroup>();
  for (const r of rules) {
    const id = `${r.category}\u0000${r.polarity}`;
    let g = groups.get(id);
    if (!g) groups.set(id, (g = { category: r.category, polarity: r.polarity, rules: [] }));
    g.rules.push(r);
  }
  return [...groups.values()].sort(
    (a, b) =>
      rank(CATEGORIES, a.category) - rank(CATEGORIES, b.category) ||
      a.category.localeCompare(b.category) ||
      rank(POLARITIES, a.polarity) - rank(POLARITIES, b.polarity) ||
      a.polarity.localeCompare(b.polarity),
  );
}

/** The whole draft as it is saved: every shown rule in display order, trimmed, confirmed by the user. */
export function draftPayload(rules: EditableRule[]): RuleEdit[] {
  return groupRules(rules).flatMap((g) =>
    g.rules.map((r) => ({
      category: r.category,
      value: r.value.trim(),
      polarity: r.polarity,
      confidence: r.confidence,
      supportingAssetIds: r.supportingAssetIds,
      opposingAssetIds: r.opposingAssetIds,
      confirmedByUser: true,
    })),
  );
}

/** Code points, as the back end counts them. */
export const charCount = (s: string) => [...s].length;

export const THEME_MAX = 120;
/** The refusal of a validation theme, or null when it may be sent. */
export function themeProblem(theme: string): string | null {
  const n = charCount(theme.trim());
  return n >= 1 && n <= THEME_MAX ? null : '验证主题需在 1–120 字之间';
}

export const SHARE_MAX_BYTES = 262_144;

/**
 * The text of a share file, exactly as the back end must hash it: the size is checked before
 * anything is read, and a leading byte order mark is kept.
 */
export async function readShareFile(file: Blob): Promise<string> {
  if (file.size > SHARE_MAX_BYTES) throw new Error('规范文件不能超过 256 KB');
  const bytes = await file.arrayBuffer();
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
}

export const DESCRIBE_INSTRUCTION = 'quorvelle:brand-visual-observation:v2';
export const DESCRIBE_PROVIDER = 'quorvelle-cloud';
export const MAX_CLOUD_ASSETS = 500;

export type CloudProgress =
  { phase: 'preview' } | { phase: 'describe'; done: number; total: number; name: string } | { phase: 'extract' };

export interface CloudSteps<D> {
  preview(folderId: string): Promise<VisualProfileCoverage>;
  describe(assetId: string): Promise<unknown>;
  extract(folderId: string, expectedAssetIds: string[]): Promise<D>;
}

const sameIds = (a: string[], b: string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

/**
 * The road of a cloud extraction: coverage, a brand observation of each missing picture with a
 * fresh coverage after each one (the folder must not change under it, the picture must no longer
 * be missing), then the extraction with the ids last seen. `stopped` is asked between calls;
 * null when it stopped.
 */
export async function runCloudExtract<D>(
  folderId: string,
  steps: CloudSteps<D>,
  onProgress: (p: CloudProgress) => void,
  stopped: () => boolean = () => false,
): Promise<D | null> {
  onProgress({ phase: 'preview' });
  let coverage = await steps.preview(folderId);
  if (coverage.inFolder < coverage.minRequired)
    throw new Error(`文件夹里至少需要 ${coverage.minRequired} 张图片才能提炼`);
  if (coverage.inFolder > MAX_CLOUD_ASSETS)
    throw new Error(`一次最多提炼 ${MAX_CLOUD_ASSETS} 张图片，这个文件夹有 ${coverage.inFolder} 张`);
  const ids = coverage.assetIds;
  const todo = coverage.missing;
  for (let i = 0; i < todo.length; i++) {
    if (stopped()) return null;
    const gap = todo[i];
    onProgress({ phase: 'describe', done: i, total: todo.length, name: gap.name });
    await steps.describe(gap.assetId);
    coverage = await steps.preview(folderId);
    if (!sameIds(coverage.assetIds, ids)) throw new Error('品牌图片已发生变化，请重新查看后再总结');
    if (coverage.missing.some((m) => m.assetId === gap.assetId))
      throw new Error(`「${gap.name}」的品牌分析未完成，请重试`);
  }
  if (stopped()) return null;
  onProgress({ phase: 'extract' });
  return steps.extract(folderId, coverage.assetIds);
}
