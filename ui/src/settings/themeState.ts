import { applyPageTheme } from '../common/pageTheme';
import { storedTheme } from '../common/theme';
import { Store } from '../common/store';
import { reportError } from '../common/notices';
import type { Theme } from '../ipc/types';
import { saveField, settingsStore } from './settingsState';

export const themeStore = new Store<Theme>(typeof localStorage === 'undefined' ? 'light' : storedTheme(localStorage));

/** Applies and keeps a theme: local storage for the next start, the settings record for the back end. */
export function setTheme(theme: Theme): void {
  themeStore.set(theme);
  applyPageTheme(theme, true);
  if (settingsStore.get()?.theme !== theme) {
    saveField('theme', theme).catch((e) => reportError('保存主题失败', e));
  }
}

/**
 * The settings record's theme, once read: it wins over what this page's storage remembered (the
 * window was painted in it, and storage may have been cleared), and storage keeps it from now on.
 */
export function adoptSavedTheme(theme: Theme): void {
  if (themeStore.get() === theme) return;
  themeStore.set(theme);
  applyPageTheme(theme, true);
}
