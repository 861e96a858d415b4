// The theme of this page: its document and its local storage.
import type { Theme } from '../ipc/types';
import { applyTheme, storedTheme } from './theme';

/** Applies `theme` here; `persist` also keeps it for the next start. */
export function applyPageTheme(theme: Theme, persist: boolean): void {
  applyTheme(theme, { root: document.documentElement, storage: localStorage }, persist);
}

/** The theme the last session left, applied by each entry before React draws anything. */
export function applyStoredPageTheme(): void {
  applyPageTheme(storedTheme(localStorage), false);
}
