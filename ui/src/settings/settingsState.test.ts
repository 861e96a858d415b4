import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../ipc/client';
import type { Transport } from '../ipc/transport';
import { changedByBackEnd, loadSettings, saveField, settingsStore } from './settingsState';

// What get_settings answers: all 21 keys, plus one this page does not know.
const stored = {
  screenshot_shortcuts: { capture: 'F1', paste: 'F3' },
  theme: 'light',
  auto_analyze_on_ingest: true,
  auto_analyze_prompt: '描述这张图',
  library_root: '/data/库',
  cloud_auto_understand: false,
  board_shift_pick: true,
  hide_project_assets: false,
  canvas_show_asset_names: true,
  generation_completion_popup: false,
  generation_completion_sound: true,
  samples_seeded: true,
  dreamina_model_version: '3.1',
  qiv_image_classification_enabled: false,
  qiv_api_key: null,
  agent_mode_enabled: true,
  agent_a_mode_enabled: false,
  agent_b_mode_enabled: true,
  agent_z_mode_enabled: false,
  agent_g_mode_enabled: false,
  agent_ds_mode_enabled: true,
  future_key: { kept: 1 },
};

let sent: unknown[] = [];
let failNext: string | null = null;

const backend: Transport = {
  kind: 'bridge',
  label: 'main',
  async invoke<T>(cmd: string, args?: unknown): Promise<T> {
    if (cmd === 'get_settings') return structuredClone(stored) as T;
    if (cmd === 'migrate_library_root') {
      await new Promise((r) => setTimeout(r, 0));
      stored.library_root = (args as { newRoot: string }).newRoot;
      return null as T;
    }
    if (cmd === 'update_settings') {
      // Let a later save start before this one answers.
      await new Promise((r) => setTimeout(r, 0));
      if (failNext) {
        const text = failNext;
        failNext = null;
        throw new Error(text);
      }
      sent.push(structuredClone((args as { settings: unknown }).settings));
      return null as T;
    }
    throw new Error(`unexpected ${cmd}`);
  },
  listen: async () => () => {},
  convertFileSrc: (p) => p,
};

beforeEach(() => {
  sent = [];
  failNext = null;
  setTransport(backend);
  settingsStore.set(null);
});

describe('saving settings', () => {
  it('sends the whole record with every key kept, only the changed field different', async () => {
    await loadSettings();
    await saveField('theme', 'dark');
    expect(sent).toEqual([{ ...stored, theme: 'dark' }]);
  });

  it('lets two quick changes both survive, each save building on the one before', async () => {
    await loadSettings();
    await Promise.all([saveField('hide_project_assets', true), saveField('qiv_api_key', 'k-1')]);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual({ ...stored, hide_project_assets: true, qiv_api_key: 'k-1' });
    expect(settingsStore.get()).toEqual(sent[1]);
  });

  it('reads the record first when none is held, and keeps the old one when a save fails', async () => {
    await saveField('board_shift_pick', false);
    expect(sent).toEqual([{ ...stored, board_shift_pick: false }]);

    failNext = 'io: disk full';
    await expect(saveField('theme', 'dark')).rejects.toThrow('io: disk full');
    expect(settingsStore.get()?.theme).toBe('light');
    // The queue goes on after a failure.
    await saveField('theme', 'dark');
    expect(settingsStore.get()?.theme).toBe('dark');
  });
});

describe('a library move', () => {
  it('is not undone by a save made while it runs or after it', async () => {
    await loadSettings();
    const before = stored.library_root;
    const move = changedByBackEnd(() => backend.invoke('migrate_library_root', { newRoot: '/mnt/新库' }));
    const during = saveField('theme', 'dark');
    await move;
    await during;
    await saveField('hide_project_assets', true);
    expect(sent.map((r) => (r as { library_root: string }).library_root)).toEqual(['/mnt/新库', '/mnt/新库']);
    expect(settingsStore.get()?.library_root).toBe('/mnt/新库');
    stored.library_root = before;
  });
});
