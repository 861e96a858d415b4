import { applyPageTheme } from '../common/pageTheme';
import { storedTheme } from '../common/theme';
import { Store } from '../common/store';
import { reportError } from '../common/notices';
import type { Theme } from '../ipc/types';
import { saveField, settingsStore } from '../settings/settingsState';

export const themeStore = new Store<Theme>(typeof localStorage === 'undefined' ? 'light' : storedTheme(localStorage));

/** Applies and keeps a theme: local storage for the next start, the settings record for the back end. */
export function setTheme(theme: Theme): void {
  themeStore.set(theme);
  applyPageTheme(theme, true);
  if (settingsStore.get()?.theme !== theme) {
    saveField('theme', theme).catch((e) => reportError('保存主题失败', e));
  }
}
