// Which kinds of link may join two cards: the back end refuses the rest, so the page only offers
// what it would accept.
import type { CanvasEdgeKind, CanvasNode } from '../ipc/types';

type End = Pick<CanvasNode, 'kind' | 'role' | 'threadId'>;

export const EDGE_KINDS: CanvasEdgeKind[] = ['input', 'produced', 'continued', 'retry', 'branch', 'agent_step'];

export const EDGE_KIND_TEXT: Record<CanvasEdgeKind, string> = {
  input: '输入',
  produced: '产出',
  continued: '延续',
  retry: '重试',
  branch: '分支',
  agent_step: 'Agent 步骤',
};

function roleIn(end: End, roles: string[]): boolean {
  return end.kind === 'asset' && end.role !== null && roles.includes(end.role);
}

export function endpointsAllowed(kind: CanvasEdgeKind, from: End, to: End): boolean {
  switch (kind) {
    case 'input':
      return (from.kind === 'asset' || from.kind === 'prompt') && (to.kind === 'prompt' || to.kind === 'agent_group');
    case 'produced':
      return (from.kind === 'prompt' || from.kind === 'agent_group') && roleIn(to, ['output', 'final']);
    case 'continued':
    case 'retry':
    case 'branch':
      return roleIn(from, ['output', 'intermediate', 'final']) && to.kind === 'prompt';
    case 'agent_step':
      return from.kind === 'agent_group' && roleIn(to, ['intermediate', 'final']);
  }
}

/** A picture fed into a prompt may lie in any thread; everything else stays inside the edge's thread. */
export function threadsAllowed(kind: CanvasEdgeKind, threadId: string, from: End, to: End): boolean {
  const fromFree = kind === 'input' && from.kind === 'asset';
  if (!fromFree && from.threadId !== null && from.threadId !== threadId) return false;
  return to.threadId === null || to.threadId === threadId;
}

/** The kinds a new link from `from` to `to` may take in the focused thread; none without a thread. */
export function linkKindsOffered(from: End, to: End, focusedThreadId: string | null): CanvasEdgeKind[] {
  if (!focusedThreadId) return [];
  return EDGE_KINDS.filter((k) => endpointsAllowed(k, from, to) && threadsAllowed(k, focusedThreadId, from, to));
}
