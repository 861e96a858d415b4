import { useEffect } from 'react';

export interface GridKeys {
  selectAll: () => void;
  clearSelection: () => void;
  deleteSelected: () => void;
}

/**
 * Keys on the grid: Ctrl/⌘+A selects every card, Esc clears, Delete asks to delete. Not while a
 * dialog is open (`paused`) or a text field has the key.
 */
export function useGridKeys(paused: boolean, { selectAll, clearSelection, deleteSelected }: GridKeys): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (paused || (target && target.closest('input, textarea, select, [contenteditable]'))) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        selectAll();
      } else if (e.key === 'Escape') {
        clearSelection();
      } else if (e.key === 'Delete') {
        deleteSelected();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [paused, selectAll, clearSelection, deleteSelected]);
}
