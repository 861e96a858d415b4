// The classifier's status as the panel shows it: the last reply of the status command with each
// progress event laid over it. An event does not know what is installed or switched on, so those
// stay from the reply, and an empty model name or download size does not wipe a known one.
import type { ClassifierStatus } from '../ipc/types';

export function mergeProgress(last: ClassifierStatus | null, event: ClassifierStatus): ClassifierStatus {
  if (!last) return event;
  return {
    ...event,
    enabled: last.enabled,
    supported: last.supported,
    installed: last.installed,
    vector_supported: last.vector_supported,
    vector_installed: last.vector_installed,
    model: event.model || last.model,
    download_total: event.download_total || last.download_total,
  };
}

export type Scope =
  { kind: 'library' } | { kind: 'project'; projectId: string } | { kind: 'folder'; root: string } | { kind: 'global' };

/** Whether the run the status describes is the one this panel's scope started. */
export function isOwnRun(
  s: Pick<ClassifierStatus, 'project_id' | 'folder_root' | 'global_scope'>,
  scope: Scope,
): boolean {
  const want = {
    project_id: scope.kind === 'project' ? scope.projectId : null,
    folder_root: scope.kind === 'folder' ? scope.root : null,
    global_scope: scope.kind === 'global',
  };
  return (
    (s.project_id ?? null) === want.project_id &&
    (s.folder_root ?? null) === want.folder_root &&
    s.global_scope === want.global_scope
  );
}

/** Results recorded since the panel last saw this run (by `sequence` against the last `done`). */
export function newResults(
  s: Pick<ClassifierStatus, 'run_id' | 'recent_results'>,
  seen: { runId: string; done: number } | null,
): ClassifierStatus['recent_results'] {
  const after = seen && seen.runId === s.run_id ? seen.done : 0;
  return s.recent_results.filter((r) => r.sequence > after);
}

export const PROVENANCE: Record<string, string> = {
  cloud: 'Cloud 补充',
  library: '来自主库规则',
  local: '本地模型发现',
};

export function provenanceText(kind: string | null | undefined): string {
  return (kind && PROVENANCE[kind]) || '来源未记录';
}
