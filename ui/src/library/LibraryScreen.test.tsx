import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { Notices, notices } from '../common/notices';
import { setTransport } from '../ipc/client';
import type { Transport } from '../ipc/transport';
import type { Asset, AssetTag } from '../ipc/types';
import { LibraryScreen } from './LibraryScreen';
import { testAsset } from './testAsset';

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

  describe('with three pictures', () => {
    let listed: Asset[];
    beforeEach(() => {
      listed = [testAsset('a1', { name: '甲' }), testAsset('a2', { name: '乙' }), testAsset('a3', { name: '丙' })];
      handlers.count_assets = () => listed.length;
      handlers.list_assets = () => listed;
    });

    async function showCards() {
      renderScreen();
      await waitFor(() => expect(screen.getAllByTestId('asset-card')).toHaveLength(listed.length));
    }
    const card = (id: string) => screen.getAllByTestId('asset-card').find((c) => c.dataset.assetId === id)!;
    const selectedCount = () => screen.queryByTestId('selection-bar')?.querySelector('span')?.textContent ?? null;
    const key = (target: Element, key: string, ctrlKey = false) => fireEvent.keyDown(target, { key, ctrlKey });

    it('takes Ctrl+A, Esc and Delete on the grid, but not from a text field or under a dialog', async () => {
      await showCards();
      key(document.body, 'a', true);
      expect(selectedCount()).toBe('已选 3 项');
      key(document.body, 'Escape');
      expect(selectedCount()).toBeNull();
      key(screen.getByTestId('search-input'), 'a', true);
      expect(selectedCount()).toBeNull();
      // Delete with nothing selected asks nothing.
      key(document.body, 'Delete');
      expect(screen.queryByTestId('delete-dialog')).toBeNull();

      fireEvent.click(card('a2'));
      key(document.body, 'Delete');
      expect(screen.getByTestId('delete-dialog').getAttribute('aria-label')).toBe('删除素材');
      expect(screen.getByTestId('delete-dialog').textContent).toContain('「乙」将从素材库移除。');
      key(document.body, 'a', true);
      key(document.body, 'Escape');
      expect(selectedCount()).toBe('已选 1 项');
    });

    it("adds typed tags to each selected picture's own manual tags", async () => {
      const held: Record<string, AssetTag[]> = {
        a1: [
          { name: '夜', source: 'manual', origin: 'user' },
          { name: '猫', source: 'manual', origin: 'user' },
          { name: '风景', source: 'auto', origin: 'classifier' },
        ],
        a2: [],
      };
      handlers.list_asset_tags = ({ assetId }) => held[assetId as string] ?? [];
      handlers.set_asset_tags = () => null;
      await showCards();
      fireEvent.click(card('a1'));
      fireEvent.click(card('a2'), { ctrlKey: true });
      fireEvent.click(screen.getByRole('button', { name: '添加标签' }));
      const box = within(screen.getByRole('dialog', { name: '给 2 个素材添加标签' })).getByRole('textbox');
      fireEvent.change(box, { target: { value: '猫，#风景, 狗' } });
      fireEvent.keyDown(box, { key: 'Enter' });
      await waitFor(() => expect(calls.filter(([c]) => c === 'set_asset_tags')).toHaveLength(2));
      expect(calls.filter(([c]) => c === 'set_asset_tags').map(([, a]) => a)).toEqual([
        { assetId: 'a1', names: ['夜', '猫', '风景', '狗'], source: 'manual' },
        { assetId: 'a2', names: ['猫', '风景', '狗'], source: 'manual' },
      ]);
      expect(screen.queryByTestId('notice-error')).toBeNull();
    });

    it('forgets the selection and the focused picture in another scope', async () => {
      handlers.search_assets = () => [];
      await showCards();
      fireEvent.click(card('a1'));
      await screen.findByTestId('detail-panel');
      expect(selectedCount()).toBe('已选 1 项');
      await act(async () => {
        fireEvent.change(screen.getByTestId('search-input'), { target: { value: '乙' } });
        fireEvent.keyDown(screen.getByTestId('search-input'), { key: 'Enter' });
      });
      await screen.findByTestId('empty-scope');
      expect(selectedCount()).toBeNull();
      expect(screen.queryByTestId('detail-panel')).toBeNull();
    });

    it('closes the detail of a deleted picture, and keeps the selection to what is left', async () => {
      handlers.delete_asset_with_mode = ({ id }) => {
        listed = listed.filter((a) => a.id !== id);
        return { deleted_assets: 1, removed_members: 0, moved_files: 0, failed_moves: [] };
      };
      handlers.get_assets_by_ids = () => [];
      await showCards();
      key(document.body, 'a', true);
      fireEvent.click(card('a2'), { ctrlKey: true });
      fireEvent.click(card('a2'), { ctrlKey: true });
      await screen.findByTestId('detail-panel');
      expect(selectedCount()).toBe('已选 3 项');
      fireEvent.click(within(screen.getByTestId('detail-panel')).getByRole('button', { name: '删除' }));
      fireEvent.click(screen.getByTestId('confirm-delete'));
      await waitFor(() => expect(screen.getAllByTestId('asset-card')).toHaveLength(2));
      await waitFor(() => expect(screen.queryByTestId('detail-panel')).toBeNull());
      expect(selectedCount()).toBe('已选 2 项');
      expect(calls.find(([c]) => c === 'get_assets_by_ids')?.[1]).toEqual({ assetIds: ['a2'] });
      expect(screen.getByTestId('notice-info').textContent).toContain('已删除 1 个素材');
    });
  });
});
