// The library's events as the screen uses them: the change counter that the listing, the sidebar
// and the detail panel read again on, and the colour rebuild's progress.
import { useCallback, useEffect, useRef, useState } from 'react';
import { busy } from '../common/busy';
import { reportError } from '../common/notices';
import { onAssetsChanged, onColorRebuildProgress, recomputeColors } from '../ipc/commands';
import type { Unlisten } from '../ipc/transport';

/** Keeps an event subscription for an effect: a refused one is shown, the cleanup ends it. */
function keepListening(listening: Promise<Unlisten>): () => void {
  listening.catch((e) => reportError('订阅素材库事件失败', e));
  return () => {
    listening.then((off) => off()).catch(() => {});
  };
}

/**
 * `version` grows when the library changed: on the back end's change event, or when the page
 * calls `bump` after its own change. A burst (an import of many files) counts once per 120 ms:
 * the first change of a window schedules the step and later ones join it, so a long burst still
 * shows its cards as they land instead of waiting for its end.
 */
export function useLibraryVersion(): { version: number; bump: () => void } {
  const [version, setVersion] = useState(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bump = useCallback(() => {
    if (pending.current) return;
    pending.current = setTimeout(() => {
      pending.current = null;
      setVersion((v) => v + 1);
    }, 120);
  }, []);
  useEffect(() => keepListening(onAssetsChanged(() => bump())), [bump]);
  return { version, bump };
}

export interface ColorProgress {
  done: number;
  total: number;
}

const setOrganising = (organising: boolean) => busy.set((b) => ({ ...b, organising }));

/** The colour rebuild: its progress while it runs (null otherwise), and a way to start it. */
export function useColorRebuild(bump: () => void): { progress: ColorProgress | null; start: () => void } {
  const [progress, setProgress] = useState<ColorProgress | null>(null);
  useEffect(
    () =>
      keepListening(
        onColorRebuildProgress((m) => {
          const p = m.payload;
          if (p.ended) {
            setProgress(null);
            setOrganising(false);
            bump();
          } else {
            setProgress({ done: p.done, total: p.total });
            setOrganising(true);
          }
        }),
      ),
    [bump],
  );
  const start = useCallback(() => {
    setProgress({ done: 0, total: 0 });
    setOrganising(true);
    recomputeColors().catch((e) => {
      setProgress(null);
      setOrganising(false);
      reportError('重建颜色失败', e);
    });
  }, []);
  return { progress, start };
}
