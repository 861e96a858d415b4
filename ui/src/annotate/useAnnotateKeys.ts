// The editor's keys: Ctrl+S keeps the picture even from a field; undo, redo and Delete only
// outside one.
import { useEffect } from 'react';

export function useAnnotateKeys(actions: { keep: () => void; undo: () => void; redo: () => void; remove: () => void }) {
  // Bound anew at every render, so each press acts on what is on screen now.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
      const ctrl = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (ctrl && key === 's') {
        e.preventDefault();
        actions.keep();
      } else if (typing) {
        return;
      } else if (ctrl && key === 'z') {
        e.preventDefault();
        if (e.shiftKey) actions.redo();
        else actions.undo();
      } else if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        actions.remove();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });
}
