// The colour theme: kept in the page's local storage, applied before the first render, and
// offered to the shell (which may refuse; the page's own theme changes regardless).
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
  setAppTheme: (theme: Theme) => Promise<unknown>;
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
  env
    .setAppTheme(theme)
    .catch((e: unknown) => console.info('set_app_theme refused:', e instanceof Error ? e.message : e));
}
