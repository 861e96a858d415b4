// What a provider's health record means on its card: the state shown and which of install,
// login and logout make sense next.
import { type Dispatch, useEffect, useReducer } from 'react';
import type { CliHealth, SetupProgress } from '../ipc/types';

export type HealthTone = 'checking' | 'ok' | 'missing' | 'signed-out';

export interface HealthView {
  tone: HealthTone;
  label: string;
  /** The back end's reason, shown as it is; empty when there is nothing to add. */
  reason: string;
  canInstall: boolean;
  canLogin: boolean;
  canLogout: boolean;
}

const LABELS: Record<HealthTone, string> = {
  checking: '检测中…',
  ok: '已就绪',
  missing: '未安装',
  'signed-out': '未登录',
};

// Every reason for a missing CLI begins with this; any other failed record means no login.
const MISSING_PREFIX = '未检测到';

export function cliHealthView(health: CliHealth | null): HealthView {
  const tone: HealthTone =
    health === null
      ? 'checking'
      : health.ok
        ? 'ok'
        : health.reason.startsWith(MISSING_PREFIX)
          ? 'missing'
          : 'signed-out';
  return {
    tone,
    label: LABELS[tone],
    reason: health && !health.ok ? health.reason : '',
    // Installing again over a working CLI is allowed; only a missing login does not call for it.
    canInstall: tone === 'missing' || tone === 'ok',
    canLogin: tone === 'signed-out',
    canLogout: tone === 'ok',
  };
}

/** A setup the user stopped: shown as nothing, not as a failure. */
export function isQuietCancel(text: string): boolean {
  return text.includes('已取消');
}

export interface SetupState {
  running: 'install' | 'login' | null;
  line: string | null;
  /** 0 to 100 while a known share is downloading, else null. */
  percent: number | null;
  error: string | null;
  /** The run was taken up from progress events alone: another window's, or lines of a run of
   *  this page that arrived after its reply (events and replies travel apart). */
  elsewhere?: boolean;
}

export const IDLE_SETUP: SetupState = { running: null, line: null, percent: null, error: null };

/** A run known only from its events is no longer shown once they have been quiet this long. */
export const ELSEWHERE_QUIET_MS = 3000;

export type SetupAction =
  | { type: 'start'; kind: 'install' | 'login' }
  | { type: 'progress'; event: SetupProgress }
  | { type: 'done' }
  | { type: 'failed'; text: string }
  | { type: 'quiet' };

// The Dreamina install reports its share only inside the line ("下载 40%").
const SHARE_LINE = /^下载 (\d{1,3})%$/;

export function progressPercent(event: SetupProgress): number | null {
  if (typeof event.percent === 'number') return Math.max(0, Math.min(100, event.percent));
  const m = SHARE_LINE.exec(event.line);
  return m ? Math.min(100, Number(m[1])) : null;
}

export function setupReducer(state: SetupState, action: SetupAction): SetupState {
  switch (action.type) {
    case 'start':
      return { running: action.kind, line: null, percent: null, error: null };
    case 'progress': {
      // A percent-less line (npm output, "开始下载…") keeps the bar where it was.
      const percent = progressPercent(action.event);
      const next: SetupState = {
        ...state,
        running: state.running ?? action.event.stage,
        line: action.event.line,
        percent: percent ?? state.percent,
      };
      if (state.running === null) next.elsewhere = true;
      return next;
    }
    case 'quiet':
      return state.elsewhere ? IDLE_SETUP : state;
    case 'done':
      return IDLE_SETUP;
    case 'failed':
      return { ...IDLE_SETUP, error: isQuietCancel(action.text) ? null : action.text };
  }
}

/** The setup state of a provider section; a run known only from its events ends once they stop. */
export function useSetupState(): [SetupState, Dispatch<SetupAction>] {
  const [setup, dispatch] = useReducer(setupReducer, IDLE_SETUP);
  useEffect(() => {
    if (!setup.elsewhere) return;
    const t = setTimeout(() => dispatch({ type: 'quiet' }), ELSEWHERE_QUIET_MS);
    return () => clearTimeout(t);
  }, [setup]);
  return [setup, dispatch];
}
