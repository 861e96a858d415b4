// The theme of this page: its document, its local storage, and the shell's window theme.
import { setAppTheme } from '../ipc/commands';
import type { Theme } from '../ipc/types';
import { applyTheme, storedTheme } from './theme';

/** Applies `theme` here; `persist` also keeps it for the next start. */
export function applyPageTheme(theme: Theme, persist: boolean): void {
  applyTheme(theme, { root: document.documentElement, storage: localStorage, setAppTheme }, persist);
}

/** The theme the last session left, applied by each entry before React draws anything. */
export function applyStoredPageTheme(): void {
  applyPageTheme(storedTheme(localStorage), false);
}
