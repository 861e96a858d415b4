// The canvas's keys. None of them act while the person types in a field or a dialog is open
// (except Esc, which each dialog handles itself and which here closes the floating menus).
import { useEffect, useRef } from 'react';
import { openModals } from '../common/Modal';

export interface CanvasKeyActions {
  closeMenu: () => void;
  removeSelected: () => void;
  selectAll: () => void;
  undo: () => void;
  redo: () => void;
  fitAll: () => void;
  fitSelection: () => void;
}

export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.isContentEditable ||
    target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null
  );
}

/** What a key press asks of the canvas, or null for a key it leaves alone. */
export function canvasKey(
  e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>,
): keyof CanvasKeyActions | null {
  const mod = e.ctrlKey || e.metaKey;
  if (e.altKey) return null;
  if (e.key === 'Escape') return 'closeMenu';
  if (!mod && !e.shiftKey && (e.key === 'Delete' || e.key === 'Backspace')) return 'removeSelected';
  if (mod && e.code === 'KeyA' && !e.shiftKey) return 'selectAll';
  if (mod && e.code === 'KeyZ') return e.shiftKey ? 'redo' : 'undo';
  if (mod && e.code === 'KeyY' && !e.shiftKey) return 'redo';
  if (!mod && e.shiftKey && e.code === 'Digit1') return 'fitAll';
  if (!mod && e.shiftKey && e.code === 'Digit2') return 'fitSelection';
  return null;
}

export function useCanvasKeys(actions: CanvasKeyActions, enabled: boolean): void {
  const latest = useRef(actions);
  useEffect(() => {
    latest.current = actions;
  });
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      const what = canvasKey(e);
      if (!what || e.defaultPrevented || isTyping(e.target)) return;
      if (what !== 'closeMenu' && openModals.get() > 0) return;
      e.preventDefault();
      latest.current[what]();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [enabled]);
}
