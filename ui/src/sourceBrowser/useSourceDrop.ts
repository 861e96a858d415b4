// A drop area for pictures dragged out of the source browser (the library grid, a canvas).
import { useEffect, type DragEvent } from 'react';
import { notify } from '../common/notices';
import { listen } from '../ipc/client';
import type { Asset } from '../ipc/types';
import { rememberLabels } from './capturedLabels';
import { DragCard } from './dragCard';
import { dragTracker, type DragEventPayload, type PreviewPayload } from './dragState';
import { captureDrop, ipcDropCommands, type DropCommands } from './dropFlow';
import { mayCarryRecord, parseDropRecord, RECORD_TYPE, recordText } from './dropRecord';

export const DRAG_EVENT = 'source-browser://drag';
export const PREVIEW_EVENT = 'source-browser://drag-preview';

export const dragCard = new DragCard(dragTracker);

/** The source browser's drag reports, for as long as the page runs. */
export function useSourceDragEvents(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    const offs = [
      listen<DragEventPayload>(DRAG_EVENT, (m) => dragTracker.onDrag(m.payload)),
      listen<PreviewPayload>(PREVIEW_EVENT, (m) => dragTracker.onPreview(m.payload)),
    ];
    // Esc gives the drag up: its card goes and a later drop of it is not taken.
    const onKey = (e: KeyboardEvent) => {
      const drag = dragTracker.current.get();
      if (e.key !== 'Escape' || !drag || drag.dropped) return;
      cancelled = drag.id;
      dragCard.clear();
      dragTracker.done();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      for (const off of offs)
        void off.then(
          (u) => u(),
          () => {},
        );
    };
  }, [enabled]);
}

let cancelled: string | null = null;

export interface SourceDropTarget {
  projectId: string | null;
  /** Puts the captured picture where it was dropped; returns the element that shows it. */
  place: (asset: Asset, at: { x: number; y: number }) => Promise<Element | null>;
}

/** Whether the drag over an area may be a source-browser picture (other files are someone else's). */
function ours(e: DragEvent): boolean {
  const types = Array.from(e.dataTransfer.types);
  // A browser offers a dragged picture as a file too: the record says the drag is ours.
  if (types.includes(RECORD_TYPE)) return true;
  if (types.includes('Files') || !mayCarryRecord(types)) return false;
  // Plain text is ours only while the source browser reports a drag.
  return dragTracker.current.get() !== null;
}

export function sourceDropHandlers(target: SourceDropTarget, cmds: DropCommands = ipcDropCommands) {
  return {
    onDragOver: (e: DragEvent): boolean => {
      if (!ours(e)) return false;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      dragCard.over(e.clientX, e.clientY);
      return true;
    },
    onDragLeave: (e: DragEvent): void => {
      const to = e.relatedTarget as Node | null;
      if (!to || !(e.currentTarget as Node).contains(to)) dragCard.leave();
    },
    /** True when the drop was a source-browser record (taken or refused). */
    onDrop: (e: DragEvent): boolean => {
      const text = recordText(e.dataTransfer);
      if (text === null) return false;
      e.preventDefault();
      e.stopPropagation();
      const record = parseDropRecord(text);
      if (!record) {
        dragCard.clear();
        notify('拖入的图片信息无效，未导入', 'error');
        return true;
      }
      if (record.dragId === cancelled) return true;
      const at = { x: e.clientX, y: e.clientY };
      dragTracker.dropped(record.dragId);
      dragCard.land(record.dragId, at.x, at.y);
      void (async () => {
        const outcome = await captureDrop(record, target.projectId, cmds);
        let element: Element | null = null;
        if (outcome.asset) {
          if (outcome.labels) rememberLabels(outcome.asset.id, outcome.labels);
          element = await target.place(outcome.asset, at).catch(() => null);
        }
        dragCard.settle(element);
        dragTracker.done(record.dragId);
        if (outcome.problem) notify(outcome.problem, 'error');
        else if (outcome.asset) notify(`已采集：${outcome.asset.name}`);
      })();
      return true;
    },
  };
}

/** The element matching `selector` once it is drawn, or null after a while. */
export function whenDrawn(selector: string, frames = 120): Promise<Element | null> {
  return new Promise((resolve) => {
    const look = (left: number) => {
      const el = document.querySelector(selector);
      if (el || left <= 0) resolve(el);
      else requestAnimationFrame(() => look(left - 1));
    };
    look(frames);
  });
}
