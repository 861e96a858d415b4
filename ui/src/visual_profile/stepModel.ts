// The visual-profile step of a canvas workflow: its pictures are described as brand observations
// where the preview lists them, then the profile is drawn from them under the step's own scope.
import { DESCRIBE_INSTRUCTION } from './profileModel';

export { DESCRIBE_INSTRUCTION };

export interface StepInputs {
  projectId: string;
  nodeId: string;
  name: string;
  assetIds: string[];
  requirements: string;
}

export interface StepCalls<D> {
  preview(assetIds: string[], requirements: string | null): Promise<string[]>;
  describe(assetId: string): Promise<unknown>;
  extract(args: { scopeKey: string; name: string; assetIds: string[]; requirements: string }): Promise<D>;
}

export type StepProgress =
  { phase: 'preview' } | { phase: 'describe'; done: number; total: number } | { phase: 'extract' };

/** The back end takes at most this many pictures per extraction. */
export const MOST_PICTURES = 500;

/**
 * The pictures an extraction is given: each once (a repeat makes the back end refuse the whole
 * list) and no more than it takes.
 */
export const extractionIds = (assetIds: string[]) => [...new Set(assetIds)].slice(0, MOST_PICTURES);

/** The scope a step's versions are counted under: one sequence per card of one project. */
export const stepScope = (projectId: string, nodeId: string) => `${projectId}:${nodeId}`;

/** The output a finished extraction leaves on the card. */
export const stepOutput = (d: { id: string; version: number }) => ({
  type: 'visual-profile',
  profileId: d.id,
  version: d.version,
});

export async function runStepExtract<D>(
  input: StepInputs,
  calls: StepCalls<D>,
  onProgress: (p: StepProgress) => void,
): Promise<D> {
  const requirements = input.requirements.trim() === '' ? null : input.requirements;
  const assetIds = extractionIds(input.assetIds);
  onProgress({ phase: 'preview' });
  const missing = await calls.preview(assetIds, requirements);
  for (let i = 0; i < missing.length; i++) {
    onProgress({ phase: 'describe', done: i, total: missing.length });
    await calls.describe(missing[i]);
  }
  onProgress({ phase: 'extract' });
  return calls.extract({
    scopeKey: stepScope(input.projectId, input.nodeId),
    name: input.name,
    assetIds,
    requirements: input.requirements,
  });
}

export function progressText(p: StepProgress): string {
  if (p.phase === 'preview') return '正在检查输入图片…';
  if (p.phase === 'describe') return `正在分析图片 ${p.done + 1} / ${p.total}`;
  return '正在云端提炼…';
}
