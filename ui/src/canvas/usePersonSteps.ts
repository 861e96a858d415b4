// Cards the person adds or removes are steps they can undo; cards the page adds for a run are not.
// A new card takes a free place among everything drawn on the surface.
import { useReactFlow } from '@xyflow/react';
import { useCallback } from 'react';
import type { CanvasNode, NewCanvasNode, NewCreativeThread } from '../ipc/types';
import type { CardEdits } from './useCardEdits';
import type { CanvasRecords } from './useCanvasRecords';
import type { CanvasViewState } from './useCanvasView';
import type { History } from './useHistory';
import type { SurfaceElement } from './useWorkflowOverlay';

export function usePersonSteps(
  records: Pick<CanvasRecords, 'snapRef'>,
  edits: Pick<CardEdits, 'createCard' | 'remove'>,
  history: Pick<History, 'added' | 'removed'>,
  view: Pick<CanvasViewState, 'placeNew'>,
) {
  const flow = useReactFlow<SurfaceElement>();
  const { createCard, remove } = edits;
  const { added, removed } = history;
  const addByPerson = useCallback(
    async (value: NewCanvasNode, thread?: NewCreativeThread) => {
      const n = await createCard(value, thread);
      if (n) added(n);
      return n;
    },
    [createCard, added],
  );
  const removeByPerson = useCallback(
    async (cards: CanvasNode[]) => {
      if (cards.length === 0) return null;
      const ids = new Set(cards.map((n) => n.id));
      const items = records.snapRef.current.groupItems.filter((i) => ids.has(i.nodeId));
      const taken = Promise.all(cards.map((n) => remove(n))).then((done) => cards.filter((_, i) => done[i]));
      removed(taken, items);
      await taken;
      return null;
    },
    [remove, removed, records.snapRef],
  );
  const { placeNew: placeIn } = view;
  // Everything drawn on the surface is in the way of a new card: cards, groups, workflow cards.
  const placeNew = useCallback(
    (size: { width: number; height: number }) =>
      placeIn(
        size,
        flow.getNodes().map((n) => ({ x: n.position.x, y: n.position.y, width: n.width ?? 0, height: n.height ?? 0 })),
      ),
    [flow, placeIn],
  );
  return { addByPerson, removeByPerson, placeNew };
}
