// The main page's update flow: check, download (with progress), guarded install, restart.
// Pure of React so that its states, texts and guards can be tested on their own.
import type { DownloadEvent, UpdateInfo } from '../ipc/types';
import { errorText } from '../ipc/transport';
import type { BusyFlags } from '../common/busy';

export type UpdateState =
  'idle' | 'checking' | 'current' | 'available' | 'downloading' | 'ready' | 'installing' | 'installed';

export const TEXT = {
  dialogTitle: '发现新版本',
  dialogBody: '是否更新 Quorvelle？下载完成后，可确认安装并重启应用。',
  dialogUpdate: '立即更新',
  dismiss: '暂不更新',
  dismissAfterStart: '稍后处理',
  checkFailed: '检查更新失败：',
  unreachable: '无法连接更新服务器',
  downloadFailed: '下载或校验失败：',
  installFailed: '安装未完成：',
  restartFailed: '更新已安装，请关闭并重新打开应用：',
  migrationRunning: '请等待素材库迁移完成。',
  tasksRunning: '请先完成或取消正在进行的生成 / Agent 任务，再安装更新。',
  organising: '请等待素材整理完成，再安装更新。',
  currentVersion: '当前版本',
  versionLoading: '读取中…',
} as const;

const BUTTON: Record<UpdateState, string> = {
  idle: '检查更新',
  current: '检查更新',
  checking: '正在检查…',
  available: '下载更新',
  downloading: '正在下载…',
  ready: '安装并重启',
  installing: '正在安装…',
  installed: '重启应用',
};

/** The label of the flow's button in a state; the dialog says "立即更新" where the card says "下载更新". */
export function buttonLabel(state: UpdateState, inDialog = false): string {
  if (inDialog && state === 'available') return TEXT.dialogUpdate;
  return BUTTON[state];
}

/** Whether the button starts something in this state (it is disabled while work runs). */
export function buttonEnabled(state: UpdateState): boolean {
  return state !== 'checking' && state !== 'downloading' && state !== 'installing';
}

/** Why installing must wait now, or null when it may go ahead. */
export function installBlocker(busy: BusyFlags): string | null {
  if (busy.migration) return TEXT.migrationRunning;
  if (busy.tasks) return TEXT.tasksRunning;
  if (busy.organising) return TEXT.organising;
  return null;
}

export interface UpdaterPort {
  check(): Promise<UpdateInfo | null>;
  download(): Promise<null>;
  install(): Promise<null>;
  restart(): Promise<null>;
  onDownloadProgress(fn: (e: DownloadEvent) => void): Promise<() => void>;
  /** Current busy state of the rest of the program, read at each guard. */
  busy(): BusyFlags;
  /** Saves the open canvas before installing (nothing when no canvas is open). */
  saveCanvas(): Promise<void>;
}

export interface UpdateSnapshot {
  state: UpdateState;
  info: UpdateInfo | null;
  /** Bytes received and announced length (null when the server gave none). */
  received: number;
  total: number | null;
  /** The message under the button: an error or guard text in one line, or null. */
  message: string | null;
  /** The whole error text behind `message`, when the line does not say all of it. */
  detail: string | null;
  dialogOpen: boolean;
  downloadStarted: boolean;
}

export function progressPercent(s: Pick<UpdateSnapshot, 'received' | 'total'>): number | null {
  if (!s.total || s.total <= 0) return null;
  return Math.min(100, Math.floor((s.received / s.total) * 100));
}

/**
 * A failure as the card shows it: the prefix and one short line, the whole text as the detail when
 * the line leaves something out. A check that could not reach the feed says so in plain words.
 */
export function failure(prefix: string, e: unknown, check = false): { message: string; detail: string | null } {
  const raw = errorText(e);
  const first = raw.split('\n', 1)[0].trim();
  const line =
    check && raw.startsWith('网络请求失败') ? TEXT.unreachable : first.length > 100 ? `${first.slice(0, 99)}…` : first;
  return { message: prefix + line, detail: line === raw.trim() ? null : raw };
}

export class UpdateFlow {
  private snap: UpdateSnapshot = {
    state: 'idle',
    info: null,
    received: 0,
    total: null,
    message: null,
    detail: null,
    dialogOpen: false,
    downloadStarted: false,
  };
  private subscribers = new Set<(s: UpdateSnapshot) => void>();

  constructor(private readonly port: UpdaterPort) {}

  get snapshot(): UpdateSnapshot {
    return this.snap;
  }

  subscribe(fn: (s: UpdateSnapshot) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(patch: Partial<UpdateSnapshot>) {
    // A new message (or none) brings its own detail.
    if ('message' in patch && !('detail' in patch)) patch = { ...patch, detail: null };
    this.snap = { ...this.snap, ...patch };
    for (const fn of this.subscribers) fn(this.snap);
  }

  /** Checks for a release; `startup` checks open the dialog on a find and stay quiet on failure. */
  async check(startup = false): Promise<void> {
    if (!buttonEnabled(this.snap.state)) return;
    const knewUpdate = this.snap.info !== null;
    this.set({ state: 'checking', message: null });
    try {
      const info = await this.port.check();
      if (info) {
        this.set({ state: 'available', info, dialogOpen: startup ? true : this.snap.dialogOpen });
      } else {
        this.set({ state: 'current', info: null });
      }
    } catch (e) {
      this.set({
        state: knewUpdate ? 'available' : 'idle',
        ...(startup ? { message: null } : failure(TEXT.checkFailed, e, true)),
      });
    }
  }

  async download(): Promise<void> {
    if (this.snap.state !== 'available') return;
    this.set({ state: 'downloading', received: 0, total: null, message: null, downloadStarted: true });
    let stop: (() => void) | null = null;
    try {
      stop = await this.port.onDownloadProgress((e) => {
        if (e.event === 'Started') this.set({ received: 0, total: e.data.contentLength ?? null });
        else if (e.event === 'Progress') this.set({ received: this.snap.received + e.data.chunkLength });
      });
      await this.port.download();
      this.set({ state: 'ready' });
    } catch (e) {
      this.set({ state: 'available', ...failure(TEXT.downloadFailed, e) });
    } finally {
      stop?.();
    }
  }

  async install(): Promise<void> {
    if (this.snap.state !== 'ready') return;
    const before = installBlocker(this.port.busy());
    if (before) {
      this.set({ message: before });
      return;
    }
    this.set({ state: 'installing', message: null });
    try {
      await this.port.saveCanvas();
      // Something may have started while the canvas was saved.
      const after = installBlocker(this.port.busy());
      if (after) {
        this.set({ state: 'ready', message: after });
        return;
      }
      await this.port.install();
    } catch (e) {
      this.set({ state: 'ready', ...failure(TEXT.installFailed, e) });
      return;
    }
    this.set({ state: 'installed' });
    await this.restart();
  }

  async restart(): Promise<void> {
    try {
      await this.port.restart();
    } catch (e) {
      this.set({ state: 'installed', ...failure(TEXT.restartFailed, e) });
    }
  }

  /** What the flow's one button does in the current state. */
  async press(): Promise<void> {
    switch (this.snap.state) {
      case 'idle':
      case 'current':
        return this.check(false);
      case 'available':
        return this.download();
      case 'ready':
        return this.install();
      case 'installed':
        return this.restart();
      default:
        return;
    }
  }

  dismissDialog(): void {
    this.set({ dialogOpen: false });
  }

  dismissLabel(): string {
    return this.snap.downloadStarted ? TEXT.dismissAfterStart : TEXT.dismiss;
  }
}
