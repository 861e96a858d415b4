// Note cards: added in view clear of other cards (a section in the middle, around what lies
// there), and saved a moment after typing stops.
import { useCallback, useEffect, useRef } from 'react';
import { uuid } from '../common/ids';
import { cardsInside, NOTE_CARD, topZ } from '../cards/layout';
import { trackSave } from '../common/pendingSaves';
import { noteUpdate } from '../ipc/commands';
import type { CanvasNode } from '../ipc/types';
import { newNote, type NoteType } from './notes';
import type { Placement, Rect } from './placement';
import type { CardEdits } from './useCardEdits';
import type { CanvasRecords } from './useCanvasRecords';

const NOTE_SAVE_DELAY_MS = 600;

export function useNotes(
  records: Pick<CanvasRecords, 'projectId' | 'snapRef' | 'putNode' | 'fail'>,
  createCard: CardEdits['createCard'],
  view: {
    centre: () => { x: number; y: number };
    placeNew: (size: { width: number; height: number }) => Placement;
    reveal: (r: Rect) => void;
  },
) {
  const { projectId, snapRef, putNode, fail } = records;
  const noteTimers = useRef(new Map<string, { timer: ReturnType<typeof setTimeout>; send: () => void }>());
  const saveNote = useCallback(
    (n: CanvasNode, payload: Record<string, unknown>) => {
      const timers = noteTimers.current;
      clearTimeout(timers.get(n.id)?.timer);
      const send = (): void => {
        timers.delete(n.id);
        void trackSave(noteUpdate(n.id, JSON.stringify(payload))).then(putNode, (e) => fail('保存便签失败', e, send));
      };
      timers.set(n.id, { timer: setTimeout(send, NOTE_SAVE_DELAY_MS), send });
    },
    [fail, putNode],
  );
  // Leaving the canvas sends what was typed at once rather than dropping it.
  useEffect(() => {
    const timers = noteTimers.current;
    return () => {
      for (const { timer, send } of [...timers.values()]) {
        clearTimeout(timer);
        send();
      }
    };
  }, []);

  const addNote = async (type: NoteType) => {
    const at = view.centre();
    const size = type === 'section' ? { width: 480, height: 320 } : NOTE_CARD;
    const place = type === 'section' ? null : view.placeNew(size);
    const rect = place
      ? { x: place.x, y: place.y, ...size }
      : { x: at.x - size.width / 2, y: at.y - size.height / 2, ...size };
    const id = uuid();
    const members = type === 'section' ? cardsInside(rect, snapRef.current.nodes, id) : [];
    const made = await createCard({
      id,
      projectId,
      threadId: null,
      kind: 'note',
      assetId: null,
      role: null,
      payloadJson: JSON.stringify(newNote(type, uuid, members)),
      ...rect,
      zIndex: type === 'section' ? 0 : topZ(snapRef.current.nodes) + 1,
      positionLocked: false,
    });
    if (made && place && !place.inView) view.reveal(rect);
  };

  return { saveNote, addNote };
}
