import { useEffect, useEffectEvent } from 'react';
import { openModals } from '../common/Modal';

export interface GridKeys {
  selectAll: () => void;
  clearSelection: () => void;
  deleteSelected: () => void;
  focusSearch: () => void;
}

/**
 * Keys of the library screen: Ctrl/⌘+A selects every card, Esc clears, Delete asks to delete,
 * Ctrl/⌘+F goes to the search box (from a text field too). Not while a dialog is open; the card
 * keys not while a text field has the key. (Moving among the cards is the grid's.)
 */
export function useGridKeys(keys: GridKeys): void {
  // An effect event reads the cards just rendered; a listener added again by an effect would lag
  // until the effects run.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (e.defaultPrevented || openModals.get() > 0) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      keys.focusSearch();
      return;
    }
    if (target && target.closest('input, textarea, select, [contenteditable]')) return;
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
