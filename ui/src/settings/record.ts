// The settings record as the page handles it: read whole, change one field, send whole.
// `update_settings` resets every key that is not sent, so nothing may be dropped on the way,
// including keys this page does not know yet.
import type { AppSettings } from '../ipc/types';

export type SettingsRecord = AppSettings & Record<string, unknown>;

export function withField<K extends keyof AppSettings>(
  record: SettingsRecord,
  key: K,
  value: AppSettings[K],
): SettingsRecord {
  return { ...record, [key]: value };
}

/** Optional texts: an empty field means "not set" (null), never the empty text. */
export function optionalText(value: string): string | null {
  return value.trim() === '' ? null : value;
}
