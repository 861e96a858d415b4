// The screenshot shortcuts as the settings page records and shows them.

export const SHORTCUT_HINT = '请使用 F1–F24，或 Ctrl / ⌘ / Alt 加字母、数字或空格。';

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;
const PLAIN_KEY = /^(Key[A-Z]|Digit[0-9]|Space)$/;

/**
 * The stored text of a key press ("Super+Control+Alt+Shift+KeyA", each modifier only when held),
 * or null when the press is not a shortcut: F keys and PrintScreen alone, letters, digits and
 * Space only with Ctrl, ⌘ or Alt.
 */
export function shortcutFromKey(e: KeyPress): string | null {
  const standalone = FUNCTION_KEY.test(e.code) || e.code === 'PrintScreen';
  if (!standalone && !PLAIN_KEY.test(e.code)) return null;
  if (!standalone && !(e.ctrlKey || e.metaKey || e.altKey)) return null;
  const parts: string[] = [];
  if (e.metaKey) parts.push('Super');
  if (e.ctrlKey) parts.push('Control');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(e.code);
  return parts.join('+');
}

/** "Control+Shift+KeyA" as "Ctrl + Shift + A"; the empty text as "未设置". */
export function displayShortcut(text: string): string {
  if (!text) return '未设置';
  return text
    .split('+')
    .map((part) => {
      if (part === 'Super') return '⌘';
      if (part === 'Control') return 'Ctrl';
      if (/^Key[A-Z]$/.test(part)) return part.slice(3);
      if (/^Digit[0-9]$/.test(part)) return part.slice(5);
      return part;
    })
    .join(' + ');
}
