// The card that follows the pointer while a source-browser picture is dragged over a drop area:
// the same card the source page draws, built by the shared factory. This page never loads the
// remote picture: the card shows only the thumbnail the back end sends as a data address.
import '../../../src/browsing/source_browser/drag_visual.js';
import type { DragTracker, PreviewLabel } from './dragState';

export interface DragVisual {
  pick(value: { id: string; imageUrl: string }, x?: number, y?: number): void;
  move(x: number, y: number): void;
  hide(): void;
  clear(): void;
  update(value: { id: string; thumbnail?: string; labels?: PreviewLabel[] }): void;
  land(x: number, y: number): void;
  settle(element: Element | null): void;
}

declare global {
  var createQuorvelleDragVisual: ((parent?: HTMLElement) => DragVisual) | undefined;
}

export class DragCard {
  private visual: DragVisual | null = null;
  private shownId: string | null = null;
  private landed = false;

  constructor(
    private tracker: DragTracker,
    private make: () => DragVisual | null = () => globalThis.createQuorvelleDragVisual?.() ?? null,
  ) {
    tracker.current.subscribe(() => this.sync());
  }

  /** The pointer is over a drop area at (x, y). */
  over(x: number, y: number): void {
    const drag = this.tracker.current.get();
    if (!drag || drag.dropped) return;
    if (this.shownId !== drag.id) {
      this.visual ??= this.make();
      if (!this.visual) return;
      this.visual.pick({ id: drag.id, imageUrl: '' }, x, y);
      this.shownId = drag.id;
      this.landed = false;
      this.apply();
    } else {
      this.visual?.move(x, y);
    }
  }

  leave(): void {
    if (!this.landed) this.visual?.hide();
  }

  land(id: string, x: number, y: number): void {
    if (this.shownId !== id || !this.visual) return;
    this.landed = true;
    this.visual.land(x, y);
  }

  /** The capture is done: the card drops onto `element` (the new picture), or just goes. */
  settle(element: Element | null): void {
    if (this.visual && this.shownId) {
      if (element) this.visual.settle(element);
      else this.visual.clear();
    }
    this.shownId = null;
    this.landed = false;
  }

  clear(): void {
    this.visual?.clear();
    this.shownId = null;
    this.landed = false;
  }

  private apply(): void {
    const drag = this.tracker.current.get();
    if (!drag || drag.id !== this.shownId || !this.visual) return;
    const { thumbnail, labels } = drag.preview;
    if (thumbnail === undefined && labels === undefined) return;
    this.visual.update({ id: drag.id, ...(thumbnail ? { thumbnail } : {}), ...(labels ? { labels } : {}) });
  }

  private sync(): void {
    const drag = this.tracker.current.get();
    if (!this.shownId) return;
    if (!drag || drag.id !== this.shownId) {
      // A landed card stays until its capture settles it.
      if (!this.landed) this.clear();
      return;
    }
    if (!this.landed) this.apply();
  }
}
