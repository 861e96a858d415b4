// The drag the source browser reports ("source-browser://drag") and the preview its analysis
// sends for it ("source-browser://drag-preview"). One drag at a time: a new start replaces the
// old one; an end forgets it shortly after, unless it was dropped here meanwhile, because the
// end in the source page and the drop on this window race.
import { Store } from '../common/store';

export const FORGET_AFTER_END_MS = 100;

export interface PreviewLabel {
  key: string;
  name: string;
  probability: number;
  selected: boolean;
}

export interface DragPreview {
  thumbnail?: string;
  labels?: PreviewLabel[];
}

export interface CurrentDrag {
  id: string;
  preview: DragPreview;
  dropped: boolean;
}

export interface DragEventPayload {
  phase: 'start' | 'end';
  id: string;
  imageUrl: string | null;
}

export interface PreviewPayload {
  id: string;
  thumbnail?: string;
  labels?: PreviewLabel[];
}

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
};

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Only data addresses the back end made may reach a picture of this page. */
function ownThumbnail(value: unknown): value is string {
  return typeof value === 'string' && value.startsWith('data:image/');
}

export class DragTracker {
  readonly current = new Store<CurrentDrag | null>(null);
  private forget: unknown = null;

  constructor(private timers: Timers = realTimers) {}

  private stopForget() {
    if (this.forget !== null) this.timers.clear(this.forget);
    this.forget = null;
  }

  onDrag(e: DragEventPayload): void {
    if (e.phase === 'start') {
      this.stopForget();
      this.current.set({ id: e.id, preview: {}, dropped: false });
      return;
    }
    const now = this.current.get();
    if (!now || now.id !== e.id || now.dropped) return;
    this.stopForget();
    this.forget = this.timers.set(() => {
      this.forget = null;
      const still = this.current.get();
      if (still && still.id === e.id && !still.dropped) this.current.set(null);
    }, FORGET_AFTER_END_MS);
  }

  /** Later previews merge into earlier ones: a thumbnail, then the labels. */
  onPreview(p: PreviewPayload): void {
    const now = this.current.get();
    if (!now || now.id !== p.id) return;
    const preview = { ...now.preview };
    if (ownThumbnail(p.thumbnail)) preview.thumbnail = p.thumbnail;
    if (Array.isArray(p.labels)) preview.labels = p.labels;
    this.current.set({ ...now, preview });
  }

  /** The drag landed here: it stays until its capture is done. */
  dropped(id: string): CurrentDrag | null {
    const now = this.current.get();
    if (!now || now.id !== id) return null;
    this.stopForget();
    const marked = { ...now, dropped: true };
    this.current.set(marked);
    return marked;
  }

  /** Forgets the drag `id` (its capture ended), or any drag (Esc). */
  done(id?: string): void {
    const now = this.current.get();
    if (!now || (id !== undefined && now.id !== id)) return;
    this.stopForget();
    this.current.set(null);
  }
}

export const dragTracker = new DragTracker();
