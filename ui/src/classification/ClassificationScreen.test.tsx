import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { ClassifierStatus } from '../ipc/types';
import type { SettingsRecord } from '../settings/record';
import { settingsStore } from '../settings/settingsState';
import { ClassificationScreen } from './ClassificationScreen';

const idle = {
  run_id: '',
  recent_results: [],
  recent_cloud_handoffs: [],
  folder_root: null,
  global_scope: false,
  project_id: null,
  supported: true,
  installed: true,
  enabled: false,
  busy: false,
  phase: 'idle',
  done: 0,
  total: 0,
  failed: 0,
  qiv_done: 0,
  cloud_running: 0,
  cloud_queued: 0,
  download_done: 0,
  download_total: 0,
  message: '',
  last_error: '',
  current_asset: null,
  qiv_progress: null,
  model: '',
  acceleration: '',
  vector_supported: false,
  vector_installed: false,
} satisfies ClassifierStatus;

function setup(cloud: boolean) {
  settingsStore.set({ qiv_image_classification_enabled: cloud } as unknown as SettingsRecord);
  const b = installTestBackend({
    local_classification_status: () => idle,
    list_projects: () => [],
    local_classification_labels: () => [],
    reclassify_all: () => null,
    global_classification_start: () => null,
  });
  render(<ClassificationScreen />);
  return b;
}

afterEach(() => {
  cleanup();
  settingsStore.set(null);
});

describe('what a run does to labels already on a picture', () => {
  // The box unchecked skips only what the chosen classifier judged itself: the other classifier's
  // labels are judged again and may go. That must be on screen before 开始分类.
  it.each([
    {
      cloud: true,
      relabel: false,
      says: ['只跳过云端分类已判断过的图片', '本地模型给出的标签以新结果为准', '未被确认的会被移除'],
    },
    { cloud: false, relabel: false, says: ['只跳过本地模型已判断过的图片', '云端分类给出的标签以新结果为准'] },
    { cloud: true, relabel: true, says: ['先清除图片上由模型给出的标签', '带有人工标签的图片不参与'] },
  ])('cloud $cloud, relabel $relabel', async ({ cloud, relabel, says }) => {
    setup(cloud);
    fireEvent.click(await screen.findByTestId('scope-global'));
    if (relabel) fireEvent.click(screen.getByLabelText('也重新分类已有标签的图片'));
    const note = screen.getByTestId('cls-relabel-note').textContent ?? '';
    for (const part of [...says, '人工设置的标签不会改变']) expect(note).toContain(part);
  });

  it('follows the cloud switch without a restart', async () => {
    setup(false);
    const note = await screen.findByTestId('cls-relabel-note');
    expect(note.textContent).toContain('只跳过本地模型已判断过的图片');
    settingsStore.set({ qiv_image_classification_enabled: true } as unknown as SettingsRecord);
    await waitFor(() => expect(note.textContent).toContain('只跳过云端分类已判断过的图片'));
  });
});

describe('全部重新分类', () => {
  it('asks first: cancelling starts nothing, confirming starts exactly one run', async () => {
    const b = setup(true);
    const button = await screen.findByTestId('cls-reclassify-all');
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));

    fireEvent.click(button);
    const ask = screen.getByTestId('cls-reclassify-confirm');
    expect(ask.textContent).toContain('本地模型的结果');
    expect(ask.textContent).toContain('人工设置的标签不会改变');
    fireEvent.click(within(ask).getByText('取消'));
    expect(screen.queryByTestId('cls-reclassify-confirm')).toBeNull();
    expect(b.argsOf('reclassify_all')).toHaveLength(0);

    fireEvent.click(button);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByTestId('cls-reclassify-confirm')).toBeNull();
    expect(b.argsOf('reclassify_all')).toHaveLength(0);

    fireEvent.click(button);
    fireEvent.click(within(screen.getByTestId('cls-reclassify-confirm')).getByText('重新分类'));
    await waitFor(() => expect(b.argsOf('reclassify_all')).toHaveLength(1));
    expect(screen.queryByTestId('cls-reclassify-confirm')).toBeNull();
  });
});
