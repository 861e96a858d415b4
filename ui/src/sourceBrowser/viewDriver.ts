// The page's side of the docked source view: every command waits for the one before, so a
// resize never overtakes a navigation, and only the newest of the waiting resizes is sent.
import * as ipc from '../ipc/commands';
import type { SourceBrowserBounds } from '../ipc/types';
import { resizeDue, type Placement } from './placement';

export interface ViewCommands {
  open: (a: { url: string; bounds: SourceBrowserBounds }) => Promise<unknown>;
  resize: (a: Placement) => Promise<unknown>;
  navigate: (a: { url: string }) => Promise<unknown>;
  back: () => Promise<unknown>;
  forward: () => Promise<unknown>;
  reload: () => Promise<unknown>;
  hide: () => Promise<unknown>;
}

export const ipcViewCommands: ViewCommands = {
  open: ipc.openSourceBrowser,
  resize: ipc.resizeSourceBrowser,
  navigate: ipc.navigateSourceBrowser,
  back: ipc.sourceBrowserBack,
  forward: ipc.sourceBrowserForward,
  reload: ipc.reloadSourceBrowser,
  hide: ipc.hideSourceBrowser,
};

export class ViewDriver {
  private chain: Promise<unknown> = Promise.resolve();
  /** What the view was last told; null while it is not shown by this page. */
  private sent: Placement | null = null;
  private waiting: Placement | null = null;
  /** The back end keeps the dimming for the whole process, shown or not. */
  private dimmed = false;
  private shown = false;

  constructor(
    private cmds: ViewCommands,
    private onError: (e: unknown) => void,
  ) {}

  get open(): boolean {
    return this.shown;
  }

  private queue<T>(step: () => Promise<T>): Promise<T | undefined> {
    const run = this.chain.then(step).catch((e: unknown) => {
      this.onError(e);
      return undefined;
    });
    this.chain = run;
    return run;
  }

  /** Shows the view on `url` (a view made earlier keeps the page it has). */
  show(url: string, at: Placement): Promise<unknown> {
    return this.queue(async () => {
      await this.cmds.open({ url, bounds: at.bounds });
      this.shown = true;
      this.sent = { bounds: at.bounds, visible: true, dimmed: this.dimmed };
      // The panel may be covered or dimmed already.
      this.sendDue(at);
    });
  }

  /** Keeps the view on the panel; sends nothing unless something changed. */
  place(at: Placement): void {
    if (!this.shown) return;
    if (this.waiting) {
      this.waiting = at;
      return;
    }
    this.sendDue(at);
  }

  private sendDue(at: Placement): void {
    if (!resizeDue(this.sent, at)) return;
    this.waiting = at;
    void this.queue(async () => {
      const next = this.waiting;
      this.waiting = null;
      if (!next || !this.shown || !resizeDue(this.sent, next)) return;
      // Recorded first: a failed resize is not repeated for the same placement.
      this.sent = next;
      this.dimmed = next.dimmed;
      await this.cmds.resize(next);
    });
  }

  navigate(url: string) {
    return this.queue(() => this.cmds.navigate({ url }));
  }
  back() {
    return this.queue(() => this.cmds.back());
  }
  forward() {
    return this.queue(() => this.cmds.forward());
  }
  reload() {
    return this.queue(() => this.cmds.reload());
  }

  hide(): Promise<unknown> {
    if (!this.shown) return Promise.resolve();
    this.shown = false;
    this.sent = null;
    this.waiting = null;
    return this.queue(() => this.cmds.hide());
  }
}
