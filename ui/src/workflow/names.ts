// What a person reads for a workflow card or run: its kind and its place among its kind ("生成 2"),
// the run's number and when it began. The ids stay in the document and in tooltips.
import { str } from '../common/payload';
import type { WorkflowDoc } from './workflowDoc';

export const WORKFLOW_KINDS: Record<string, string> = {
  generation: '生成',
  text: '文本',
  loop: '循环',
  skill: '技能',
  agent: 'Agent',
  trigger: '触发器',
  planner: '规划助手',
  instruction: '指令',
  'comfy-video': '本地视频',
  'visual-profile': '视觉档案',
};

/** Each card's name, by id: its kind and its number among the cards of that kind, in document order. */
export function cardNames(doc: Pick<WorkflowDoc, 'nodes'>): Map<string, string> {
  const counts = new Map<string, number>();
  const names = new Map<string, string>();
  for (const n of doc.nodes) {
    const kind = WORKFLOW_KINDS[str(n.kind) ?? ''] ?? '卡片';
    const k = (counts.get(kind) ?? 0) + 1;
    counts.set(kind, k);
    names.set(str(n.id) ?? '', `${kind} ${k}`);
  }
  return names;
}

/** "第 N 次运行", N counting `runs` (the document's, in order) from the first; one not listed is "工作流运行". */
export function runName(runs: readonly { id: string }[], runId: string): string {
  const i = runs.findIndex((r) => r.id === runId);
  return i < 0 ? '工作流运行' : `第 ${i + 1} 次运行`;
}

/** When a run began, as "12月18日 14:05", or null when it does not say. */
export function runTime(createdAt: unknown): string | null {
  if (typeof createdAt !== 'number' || !Number.isFinite(createdAt)) return null;
  const d = new Date(createdAt);
  const pad = (x: number) => String(x).padStart(2, '0');
  return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
