import { describe, expect, it } from 'vitest';
import { displayShortcut, shortcutFromKey, type KeyPress } from './shortcutText';

const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('shortcutFromKey', () => {
  it.each([
    [press('F1'), 'F1'],
    [press('F24', { shiftKey: true }), 'Shift+F24'],
    [press('PrintScreen'), 'PrintScreen'],
    [press('KeyA', { ctrlKey: true, shiftKey: true }), 'Control+Shift+KeyA'],
    [press('Digit1', { altKey: true }), 'Alt+Digit1'],
    [press('Space', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), 'Super+Control+Alt+Shift+Space'],
  ])('takes %o as %s', (key, text) => {
    expect(shortcutFromKey(key)).toBe(text);
  });

  it.each([
    press('KeyA'),
    press('KeyA', { shiftKey: true }),
    press('Digit5'),
    press('F25'),
    press('Enter', { ctrlKey: true }),
    press('ArrowUp', { altKey: true }),
    press('ControlLeft', { ctrlKey: true }),
  ])('refuses %o', (key) => {
    expect(shortcutFromKey(key)).toBeNull();
  });
});

describe('displayShortcut', () => {
  it.each([
    ['', '未设置'],
    ['F1', 'F1'],
    ['Control+Shift+KeyA', 'Ctrl + Shift + A'],
    ['Super+Digit7', '⌘ + 7'],
    ['Alt+Space', 'Alt + Space'],
  ])('shows %s as %s', (text, shown) => {
    expect(displayShortcut(text)).toBe(shown);
  });
});
