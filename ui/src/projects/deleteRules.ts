// The rules of the project deletion dialog, apart from its drawing.
import type { ProjectDeleteImpact, ProjectDeleteMode } from '../ipc/types';

/** The back end's answer to a token that no longer matches the plan. */
export const STALE_CONFIRMATION = '项目素材或文件已变化，请重新打开删除确认';

/** Running work blocks the deletion in either mode: the back end would refuse it anyway. */
export function runningWork(impact: ProjectDeleteImpact): number {
  return impact.running_generation_count + impact.running_agent_count;
}

export function canConfirm(impact: ProjectDeleteImpact | null, busy: boolean): boolean {
  return impact !== null && !busy && runningWork(impact) === 0;
}

/** The token goes along, untouched, only when files are to be deleted. */
export function deleteArguments(mode: ProjectDeleteMode, impact: ProjectDeleteImpact): string | null {
  return mode === 'delete_exclusive' ? impact.physical.confirmation : null;
}

export function isStaleConfirmation(text: string): boolean {
  return text === STALE_CONFIRMATION;
}

/** Assets that deleting files would keep, and why, as one line; empty when none is kept. */
export function keptLine(impact: ProjectDeleteImpact): string {
  const { preserved_shared_count: shared, preserved_unsafe_count: unsafe } = impact.physical;
  const parts: string[] = [];
  if (shared > 0) parts.push(`${shared} 个素材也被其他项目或素材库使用，将保留`);
  if (unsafe > 0) parts.push(`${unsafe} 个素材的文件不在可安全删除的位置，将保留`);
  return parts.join('；');
}
