// The one copy of the settings record the page holds. Every change goes through `saveField`,
// which sends the whole latest record, so two screens never overwrite each other's change.
import { getSettings, updateSettings } from '../ipc/commands';
import type { AppSettings } from '../ipc/types';
import { trackSave } from '../common/pendingSaves';
import { Store } from '../common/store';
import { withField, type SettingsRecord } from './record';

export const settingsStore = new Store<SettingsRecord | null>(null);

export async function loadSettings(): Promise<SettingsRecord> {
  const record = (await getSettings()) as SettingsRecord;
  settingsStore.set(record);
  return record;
}

let queue: Promise<unknown> = Promise.resolve();

/** Saves one field; saves run one after another, each on the record the previous one left. */
export function saveField<K extends keyof AppSettings>(key: K, value: AppSettings[K]): Promise<void> {
  const run = queue.then(async () => {
    const current = settingsStore.get() ?? (await loadSettings());
    const next = withField(current, key, value);
    await updateSettings(next);
    settingsStore.set(next);
  });
  queue = run.catch(() => {});
  return trackSave(run);
}

/**
 * Runs work that changes the stored record behind the page's back (a library move stores
 * `library_root`), between saves, and reads the record again after it: a later save must not
 * send the old value back.
 */
export function changedByBackEnd<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(async () => {
    try {
      return await work();
    } finally {
      await loadSettings().catch(() => {});
    }
  });
  queue = run.catch(() => {});
  return run;
}
