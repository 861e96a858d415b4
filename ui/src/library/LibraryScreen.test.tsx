import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { Notices, notices } from '../common/notices';
import { setTransport } from '../ipc/client';
import type { Transport } from '../ipc/transport';
import { LibraryScreen } from './LibraryScreen';

type Handler = (args: Record<string, unknown>) => unknown;

let calls: [string, Record<string, unknown>][] = [];
let handlers: Record<string, Handler> = {};

const backend: Transport = {
  kind: 'bridge',
  label: 'main',
  async invoke<T>(cmd: string, args?: unknown): Promise<T> {
    calls.push([cmd, args as Record<string, unknown>]);
    const h = handlers[cmd];
    if (!h) throw new Error(`命令 ${cmd} 暂不可用`);
    return (await h(args as Record<string, unknown>)) as T;
  },
  listen: async () => () => {},
  convertFileSrc: (p) => `asset:${p}`,
};

const empty: Record<string, Handler> = {
  count_assets: () => 0,
  list_folders: () => [{ id: 'root', name: 'root', parent_id: null, kind: 'folder', smart_query: null }],
  list_collections: () => [],
  list_tags: () => [],
  palette_overview: () => [],
  list_assets: () => [],
};

beforeEach(() => {
  calls = [];
  handlers = { ...empty };
  notices.set([]);
  setTransport(backend);
});

function renderScreen() {
  return render(
    <>
      <LibraryScreen />
      <Notices />
    </>,
  );
}

describe('library screen', () => {
  it('shows a failed listing with its text instead of an empty library', async () => {
    handlers.list_assets = () => {
      throw new Error('db: database is locked');
    };
    renderScreen();
    expect((await screen.findByTestId('list-error')).textContent).toBe('读取素材失败：db: database is locked');
    expect(screen.queryByTestId('empty-library')).toBeNull();
  });

  it('reports a refused import, and the dialog sends the chosen folder with the design keys', async () => {
    handlers['plugin:dialog|open'] = () => '/home/u/图片';
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-folder')));
    await waitFor(() =>
      expect(screen.getByTestId('notice-error').textContent).toContain('导入失败：命令 import_folder 暂不可用'),
    );
    expect(calls.find(([c]) => c === 'import_folder')?.[1]).toEqual({ path: '/home/u/图片', projectId: null });
    expect(calls.find(([c]) => c === 'plugin:dialog|open')?.[1]).toMatchObject({ options: { directory: true } });
  });

  it('imports nothing when the dialog is cancelled', async () => {
    handlers['plugin:dialog|open'] = () => null;
    handlers.import_files = () => [];
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-files')));
    expect(calls.some(([c]) => c === 'import_files')).toBe(false);
    expect(screen.queryByTestId('notice-error')).toBeNull();
  });

  it('searches with the box: words go to search_assets, smart forms to list_assets_smart', async () => {
    handlers.search_assets = () => [];
    handlers.list_assets_smart = () => [];
    renderScreen();
    await screen.findByTestId('empty-library');
    const box = screen.getByTestId('search-input');
    await act(async () => {
      fireEvent.change(box, { target: { value: ' 猫  -狗 ' } });
      fireEvent.keyDown(box, { key: 'Enter' });
    });
    await screen.findByTestId('empty-scope');
    expect(calls.find(([c]) => c === 'search_assets')?.[1]).toMatchObject({ query: '猫  -狗', projectId: null });
    await act(async () => {
      fireEvent.change(box, { target: { value: 'tag:风景' } });
      fireEvent.keyDown(box, { key: 'Enter' });
    });
    await waitFor(() => expect(screen.getByTestId('scope-title').textContent).toBe('标签：风景'));
    expect(calls.find(([c]) => c === 'list_assets_smart')?.[1]).toEqual({
      query: 'tag:风景',
      projectId: null,
      limit: 500,
      offset: 0,
    });
  });
});
