// The chosen tiles of a folder and the keyboard cursor: a click chooses one, Ctrl adds or takes
// away one, Shift chooses the run from the last plain click.
import { useCallback, useRef, useState, type MouseEvent } from 'react';
import type { FolderEntry } from '../ipc/types';

export function useFileSelection(focusGrid: () => void) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [cursor, setCursor] = useState(-1);
  const anchor = useRef(-1);

  const reset = useCallback(() => {
    setSelected(new Set());
    setCursor(-1);
  }, []);

  const click = (entries: FolderEntry[], i: number, ev: MouseEvent) => {
    const e = entries[i];
    setCursor(i);
    focusGrid();
    if (ev.shiftKey && anchor.current >= 0) {
      const [a, b] = [Math.min(anchor.current, i), Math.max(anchor.current, i)];
      setSelected(new Set(entries.slice(a, b + 1).map((x) => x.path)));
      return;
    }
    anchor.current = i;
    if (ev.ctrlKey || ev.metaKey) {
      setSelected((s) => {
        const n = new Set(s);
        if (n.has(e.path)) n.delete(e.path);
        else n.add(e.path);
        return n;
      });
    } else setSelected(new Set([e.path]));
  };

  /** The cursor moved by a key: the tile under it is chosen alone. */
  const moveTo = (entries: FolderEntry[], next: number) => {
    setCursor(next);
    anchor.current = next;
    if (entries[next]) setSelected(new Set([entries[next].path]));
  };

  /** The one tile a menu opened on, when it was not among the chosen. */
  const only = (e: FolderEntry, i: number) => {
    setSelected(new Set([e.path]));
    setCursor(i);
  };

  return { selected, cursor, setCursor, reset, click, moveTo, only };
}
