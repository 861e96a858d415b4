// The marks with their undo history, and the one chosen for editing. Typing a mark's text is one
// step, taken when the field is left.
import { useRef, useState } from 'react';
import { amend, commit, redo, settle, startEdits, undo, type Edits, type Mark } from './marks';

export function useMarkEdits() {
  const [edits, setEdits] = useState<Edits>(startEdits);
  const [selected, setSelected] = useState<string | null>(null);
  const tokenBase = useRef<Mark[] | null>(null);
  const marks = edits.present;
  const chosen = marks.find((m) => m.id === selected) ?? null;

  const remove = () => {
    if (!selected) return;
    setEdits((x) =>
      commit(
        x,
        x.present.filter((m) => m.id !== selected),
      ),
    );
    setSelected(null);
  };

  const setToken = (token: string) =>
    setEdits((x) =>
      amend(
        x,
        x.present.map((m) => (m.id === selected ? { ...m, token } : m)),
      ),
    );
  const startToken = () => (tokenBase.current = marks);
  const endToken = () => {
    const before = tokenBase.current;
    if (before) setEdits((x) => settle(x, before));
    tokenBase.current = null;
  };

  return {
    edits,
    setEdits,
    marks,
    selected,
    setSelected,
    chosen,
    remove,
    setToken,
    startToken,
    endToken,
    undo: () => setEdits(undo),
    redo: () => setEdits(redo),
  };
}

export type MarkEdits = ReturnType<typeof useMarkEdits>;
