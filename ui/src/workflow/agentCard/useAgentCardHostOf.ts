// The canvas's side of its agent cards: one host per open canvas, stable across redraws.
import { useEffect, useMemo, useRef } from 'react';
import type { WorkflowSession } from '../workflowDoc';
import { hostOpened, newAgentThread, type AgentCardHost } from './host';

export function useAgentCardHostOf(
  projectId: string,
  session: WorkflowSession | null,
  focused: string | null,
  setFocused: (id: string | null) => void,
  reload: () => void,
): AgentCardHost | null {
  const now = useRef({ focused, setFocused, reload });
  useEffect(() => {
    now.current = { focused, setFocused, reload };
  }, [focused, setFocused, reload]);
  const host = useMemo(
    () =>
      session && {
        projectId,
        session,
        thread: async () => {
          const held = now.current.focused;
          if (held) return held;
          const made = await newAgentThread(projectId);
          now.current.reload();
          now.current.setFocused(made);
          return made;
        },
        changed: () => now.current.reload(),
      },
    [projectId, session],
  );
  useEffect(() => (host ? hostOpened(host) : undefined), [host]);
  return host;
}
