// The colour theme: kept in the page's local storage and applied before the first render (the
// entry pages' first script, public/assets/theme.js, reads the same key before anything is drawn).
// The window itself takes the theme from the settings record at its next start.
import type { Theme } from '../ipc/types';

export const THEME_KEY = 'quorvelle.theme';

export function storedTheme(storage: Pick<Storage, 'getItem'>): Theme {
  try {
    return storage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export interface ThemeEnv {
  root: HTMLElement;
  storage: Pick<Storage, 'setItem'>;
}

export function applyTheme(theme: Theme, env: ThemeEnv, persist = true): void {
  env.root.dataset.theme = theme;
  env.root.style.colorScheme = theme;
  if (persist) {
    try {
      env.storage.setItem(THEME_KEY, theme);
    } catch {
      // Storage can be unavailable; the theme still applies to this page.
    }
  }
}
