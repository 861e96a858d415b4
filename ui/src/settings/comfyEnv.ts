// The ComfyUI environment card's logic: what each phase shows, which actions it offers, and the
// controller that asks the back end once a second while an installation or a start runs.
import { comfyVideoEnvironment } from '../ipc/commands';
import type { ComfyEnvironmentAction, ComfyEnvironmentStatus, ComfyPhase } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { rememberComfyEndpoint } from '../common/comfyAddress';

export const DEFAULT_COMFY_ENDPOINT = 'http://127.0.0.1:8188';
export const COMFY_POLL_MS = 1000;

export type Tone = 'ok' | 'busy' | 'warn' | 'bad';

const PHASES: Record<ComfyPhase, { label: string; tone: Tone }> = {
  ready: { label: '已就绪', tone: 'ok' },
  unavailable: { label: '检查未通过', tone: 'bad' },
  stopped: { label: '未启动', tone: 'warn' },
  missing: { label: '未安装', tone: 'warn' },
  installing: { label: '安装中', tone: 'busy' },
  starting: { label: '启动中', tone: 'busy' },
  failed: { label: '失败', tone: 'bad' },
  cancelled: { label: '已取消', tone: 'warn' },
};

export function phaseView(phase: ComfyPhase): { label: string; tone: Tone } {
  return PHASES[phase] ?? { label: phase, tone: 'warn' };
}

export function isBusy(status: ComfyEnvironmentStatus | null): boolean {
  return status !== null && (status.phase === 'starting' || status.phase === 'installing');
}

export interface ComfyActions {
  /** Download and install the own ComfyUI, or start it when it is already complete. */
  install: 'install' | 'start-own' | null;
  startExisting: boolean;
  cancel: boolean;
  /** Detection and linking another installation. */
  detect: boolean;
}

export function comfyActions(status: ComfyEnvironmentStatus | null): ComfyActions {
  if (status === null) return { install: null, startExisting: false, cancel: false, detect: true };
  if (isBusy(status)) return { install: null, startExisting: false, cancel: true, detect: false };
  const first = status.existing[0];
  return {
    install: status.canInstall ? (status.installed ? 'start-own' : 'install') : null,
    startExisting: status.phase === 'stopped' && first !== undefined && first.canStart,
    cancel: false,
    detect: true,
  };
}

/** Share of the own installation's downloads, 0 to 100, or null when there is none to show. */
export function downloadPercent(status: ComfyEnvironmentStatus): number | null {
  if (status.phase !== 'installing' || status.totalBytes <= 0) return null;
  return Math.min(100, Math.floor((status.completedBytes * 100) / status.totalBytes));
}

export function formatBytes(n: number): string {
  if (n >= 1024 ** 3) return `${(n / 1024 ** 3).toFixed(1)} GB`;
  if (n >= 1024 ** 2) return `${(n / 1024 ** 2).toFixed(0)} MB`;
  return `${Math.ceil(n / 1024)} KB`;
}

export interface ComfyEnvState {
  status: ComfyEnvironmentStatus | null;
  /** The last refused call's text; the status of before stays shown. */
  error: string | null;
  pending: ComfyEnvironmentAction | null;
}

type Call = typeof comfyVideoEnvironment;

/**
 * One card's conversation with the environment command. A reply that is busy schedules one
 * "status" call a second later; never two calls of the poll at once, and nothing after `stop`.
 */
export class ComfyEnvController {
  private state: ComfyEnvState = { status: null, error: null, pending: null };
  private subs = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private seq = 0;

  constructor(
    private endpoint: string,
    private call: Call = comfyVideoEnvironment,
  ) {}

  setEndpoint(endpoint: string): void {
    this.endpoint = endpoint;
  }

  get snapshot(): ComfyEnvState {
    return this.state;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  };

  private set(next: Partial<ComfyEnvState>) {
    this.state = { ...this.state, ...next };
    for (const s of this.subs) s();
  }

  async run(
    action: ComfyEnvironmentAction,
    folders: { directory?: string | null; existingDirectory?: string | null } = {},
  ): Promise<void> {
    if (this.stopped) return;
    this.clearTimer();
    const mine = ++this.seq;
    this.set({ pending: action });
    try {
      const status = await this.call({ action, endpoint: this.endpoint, ...folders });
      if (this.stopped || mine !== this.seq) return;
      this.set({ status, error: null, pending: null });
      // Prompt cards made from now on run on the installation found ready.
      if (status.phase === 'ready') rememberComfyEndpoint(status.endpoint);
      if (isBusy(status)) this.timer = setTimeout(() => void this.run('status'), COMFY_POLL_MS);
    } catch (e) {
      if (this.stopped || mine !== this.seq) return;
      this.set({ error: errorText(e), pending: null });
      // A failed poll of a running setup tries again; the setup goes on regardless.
      if (action === 'status' && isBusy(this.state.status)) {
        this.timer = setTimeout(() => void this.run('status'), COMFY_POLL_MS);
      }
    }
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
