import { useEffect, useEffectEvent } from 'react';

export interface GridKeys {
  selectAll: () => void;
  clearSelection: () => void;
  deleteSelected: () => void;
}

/**
 * Keys on the grid: Ctrl/⌘+A selects every card, Esc clears, Delete asks to delete. Not while a
 * dialog is open (`paused`) or a text field has the key.
 */
export function useGridKeys(paused: boolean, keys: GridKeys): void {
  // An effect event reads the cards just rendered; a listener added again by an effect would lag
  // until the effects run.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (paused || (target && target.closest('input, textarea, select, [contenteditable]'))) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
      e.preventDefault();
      keys.selectAll();
    } else if (e.key === 'Escape') {
      keys.clearSelection();
    } else if (e.key === 'Delete') {
      keys.deleteSelected();
    }
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    document.addEventListener('keydown', listener);
    return () => document.removeEventListener('keydown', listener);
  }, []);
}
