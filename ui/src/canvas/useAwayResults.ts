// Results the back end placed (cloud Agent pictures, workflow outputs, template runs) may land out
// of view, behind a side panel: a note on the surface says how many, and shows them on request.
// The view itself stays where the person keeps it.
import { useCallback, useEffect, useState } from 'react';
import type { CanvasNode } from '../ipc/types';
import { boundsOf, insideOf } from './placement';
import type { CanvasRecords } from './useCanvasRecords';
import type { CanvasViewState } from './useCanvasView';

export function useAwayResults(
  records: Pick<CanvasRecords, 'snap' | 'onArrivedRef'>,
  view: Pick<CanvasViewState, 'visibleRect' | 'showRect'>,
) {
  const [away, setAway] = useState<CanvasNode[]>([]);
  const { snap, onArrivedRef } = records;
  const { visibleRect } = view;
  useEffect(() => {
    onArrivedRef.current = (arrived) => {
      const seen = visibleRect();
      const out = arrived.filter((n) => !insideOf(seen, n));
      if (out.length > 0) setAway((a) => [...a.filter((x) => !out.some((n) => n.id === x.id)), ...out]);
    };
    return () => void (onArrivedRef.current = null);
  }, [onArrivedRef, visibleRect]);
  const seen = useCallback((ids: string[]) => setAway((a) => a.filter((n) => !ids.includes(n.id))), []);
  const show = () => {
    const shown = new Set(snap.nodes.filter((n) => n.hiddenAt === null).map((n) => n.id));
    const bounds = boundsOf(away.filter((n) => shown.has(n.id)));
    setAway([]);
    if (bounds) view.showRect(bounds);
  };
  const dismiss = () => setAway([]);
  return { away, seen, show, dismiss };
}
