// Which development-only agent modes a window offers. Each is asked of the back end: a release
// build answers its gate text, and the mode is then not shown at all.
import type { AppSettings } from '../../ipc/types';

export const GATE_TEXTS = {
  viridOd: 'Virid OD 仅在开发构建中开放',
  localAgent: '本机 Agent 预览仅在开发构建中开放',
  agentZ: 'Agent Z 仅在开发构建中开放',
} as const;

export type DevMode = 'virid-od' | 'agent-a' | 'agent-b' | 'agent-z' | 'agent-g';

export const DEV_MODE_TEXT: Record<DevMode, string> = {
  'virid-od': 'Virid OD 对话',
  'agent-a': 'Agent A',
  'agent-b': 'Agent B',
  'agent-z': 'Agent Z',
  'agent-g': 'Agent G',
};

/** What the probes found; `null` for a probe that answered its gate text (a release build). */
export interface DevProbes {
  /** The chat is open in this build (null: closed). */
  viridOd: true | null;
  /** `local_agent_health`: whether the worker can run. */
  localAgent: boolean | null;
  /** `agent_z_health` replied "ok" true. */
  agentZ: boolean | null;
  /** The Codex CLI's own health check. */
  codex: boolean;
}

type Flags = Pick<
  AppSettings,
  'agent_a_mode_enabled' | 'agent_b_mode_enabled' | 'agent_z_mode_enabled' | 'agent_g_mode_enabled'
>;

export function devOffers(p: DevProbes, s: Flags | null): DevMode[] {
  const out: DevMode[] = [];
  if (p.viridOd !== null) out.push('virid-od');
  if (p.localAgent === true && s?.agent_a_mode_enabled) out.push('agent-a');
  if (p.localAgent === true && s?.agent_b_mode_enabled) out.push('agent-b');
  if (p.agentZ === true && s?.agent_z_mode_enabled) out.push('agent-z');
  if (p.agentZ === true && p.codex && s?.agent_g_mode_enabled) out.push('agent-g');
  return out;
}

/**
 * A probe's answer: null when it failed with the gate's text (closed in this build), else
 * `value` for a reply and false for any other failure.
 */
export async function probe<T>(ask: () => Promise<T>, gate: string, value: (v: T) => boolean): Promise<boolean | null> {
  try {
    return value(await ask());
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    return text === gate ? null : false;
  }
}

/** Whether an "agent-z://output" event is text for the composer (status and replies are not). */
export function isComposerOutput(payload: unknown): payload is { text: string } {
  const p = payload as { text?: unknown; kind?: unknown } | null;
  return !!p && typeof p.text === 'string' && p.text !== '' && p.kind !== 'ds_status' && p.kind !== 'ds_reply';
}
