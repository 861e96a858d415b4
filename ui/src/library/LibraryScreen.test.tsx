import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { Notices, notices } from '../common/notices';
import { setTransport } from '../ipc/client';
import type { Transport } from '../ipc/transport';
import type { Asset, AssetTag } from '../ipc/types';
import { LibraryScreen } from './LibraryScreen';
import { testAsset } from '../common/testAsset';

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
  list_projects: () => [],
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
  it('offers 视觉设定 before a folder is chosen and says where profiles live', async () => {
    renderScreen();
    fireEvent.click(await screen.findByRole('button', { name: '视觉设定' }));
    expect(notices.get().map((n) => n.text)).toEqual([
      '视觉设定按文件夹保存：先在左侧选择一个文件夹，再点「视觉设定」',
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows a failed listing with its text instead of an empty library', async () => {
    handlers.list_assets = () => {
      throw new Error('db: database is locked');
    };
    renderScreen();
    const shown = await screen.findByTestId('list-error');
    expect(shown.textContent).toBe('读取素材失败：读写资料库失败，请稍后重试。 详情');
    fireEvent.click(within(shown).getByRole('button', { name: '详情' }));
    expect(within(shown).getByTestId('error-raw').textContent).toBe('db: database is locked');
    expect(screen.queryByTestId('empty-library')).toBeNull();
  });

  it('reports a refused import, and the dialog sends the chosen folder with the design keys', async () => {
    handlers['plugin:dialog|open'] = () => '/home/u/图片';
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-folder')));
    await waitFor(() =>
      expect(screen.getByTestId('import-summary').textContent).toBe(
        '导入文件夹「图片」失败：命令 import_folder 暂不可用',
      ),
    );
    expect(calls.find(([c]) => c === 'import_folder')?.[1]).toEqual({ path: '/home/u/图片', projectId: null });
    expect(calls.find(([c]) => c === 'plugin:dialog|open')?.[1]).toMatchObject({ options: { directory: true } });
  });

  it('imports a listed folder as files, a batch at a time, and counts what could not be named', async () => {
    const files = Array.from({ length: 10 }, (_, i) => `/home/u/图片/p${i}.png`);
    handlers['plugin:dialog|open'] = () => '/home/u/图片';
    handlers.list_import_folder_files = () => ({ onboardingPack: false, files, unnamed: 1 });
    const now = Math.floor(Date.now() / 1000) + 5;
    handlers.import_files = (a) =>
      (a.sources as string[]).map((p) => testAsset(p, { origin_path: p, created_at: now }));
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-folder')));
    await waitFor(() => expect(screen.getByTestId('import-summary').textContent).toBe('已导入 10 个，1 个无法导入'));
    expect(calls.find(([c]) => c === 'list_import_folder_files')?.[1]).toEqual({
      path: '/home/u/图片',
      projectId: null,
    });
    expect(calls.filter(([c]) => c === 'import_files').map(([, a]) => a.sources)).toEqual([
      files.slice(0, 8),
      files.slice(8),
    ]);
    expect(calls.some(([c]) => c === 'import_folder')).toBe(false);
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

    it('puts the selection into a project from the selection bar, and says when it was there already', async () => {
      handlers.list_projects = () => [
        { id: 'p1', name: '海报', archived_at: null },
        { id: 'old', name: '旧项目', archived_at: 1 },
      ];
      let members = 0;
      handlers.add_assets_to_project = ({ assetIds }) => {
        const added = members === 0 ? (assetIds as string[]).length : 0;
        members += added;
        return added;
      };
      await showCards();
      key(document.body, 'a', true);
      const pickProject = () => screen.getByRole('combobox', { name: '加入项目' });
      // Archived projects are not offered.
      expect(
        within(pickProject())
          .getAllByRole('option')
          .map((o) => o.textContent),
      ).toEqual(['加入项目…', '海报']);
      fireEvent.change(pickProject(), { target: { value: 'p1' } });
      await waitFor(() =>
        expect(screen.getByTestId('notice-info').textContent).toContain('已将 3 个素材加入项目「海报」'),
      );
      expect(calls.find(([c]) => c === 'add_assets_to_project')?.[1]).toEqual({
        projectId: 'p1',
        assetIds: ['a1', 'a2', 'a3'],
      });
      fireEvent.change(pickProject(), { target: { value: 'p1' } });
      await waitFor(() =>
        expect(
          screen
            .getAllByTestId('notice-info')
            .map((n) => n.textContent)
            .join('|'),
        ).toContain('所选素材已在项目「海报」中'),
      );
    });

    it('goes through the cards by keyboard alone: move, extend, detail, preview and delete, Esc closing each dialog', async () => {
      handlers.list_asset_tags = () => [];
      handlers.list_asset_collections = () => [];
      handlers.list_analyses_by_asset = () => [];
      handlers.list_prompts_by_asset = () => [];
      handlers.get_assets_by_ids = () => [];
      handlers.delete_asset_with_mode = ({ id }) => {
        listed = listed.filter((a) => a.id !== id);
        return { deleted_assets: 1, removed_members: 0, moved_files: 0, failed_moves: [] };
      };
      await showCards();
      // Nothing has the focus yet: the first key starts at the first card. (jsdom lays out one
      // column, so down is the next card.)
      key(document.body, 'ArrowRight');
      expect(selectedCount()).toBe('已选 1 项');
      expect(document.activeElement).toBe(card('a1'));
      key(card('a1'), 'ArrowDown');
      expect(document.activeElement).toBe(card('a2'));
      fireEvent.keyDown(card('a2'), { key: 'ArrowDown', shiftKey: true });
      expect(selectedCount()).toBe('已选 2 项');
      expect(screen.queryByTestId('detail-panel')).toBeNull();
      key(card('a3'), 'Enter');
      expect(screen.getByTestId('detail-name').textContent).toBe('丙');
      // The open detail follows the keyboard.
      key(card('a3'), 'ArrowUp');
      expect(screen.getByTestId('detail-name').textContent).toBe('乙');
      expect(selectedCount()).toBe('已选 1 项');

      key(card('a2'), ' ');
      expect(screen.getByRole('dialog', { name: '预览 乙' })).toBeTruthy();
      // Esc closes the preview only: the selection stays.
      key(document.activeElement!, 'Escape');
      expect(screen.queryByTestId('preview')).toBeNull();
      expect(selectedCount()).toBe('已选 1 项');
      expect(document.activeElement).toBe(card('a2'));

      key(card('a2'), 'Delete');
      expect(screen.getByTestId('delete-dialog').textContent).toContain('「乙」将从素材库移除。');
      // Cancel has the focus, so Delete then Enter loses nothing; Esc cancels too.
      expect(document.activeElement).toBe(screen.getByTestId('cancel-delete'));
      key(document.activeElement!, 'Escape');
      expect(screen.queryByTestId('delete-dialog')).toBeNull();
      expect(selectedCount()).toBe('已选 1 项');

      key(card('a2'), 'Delete');
      fireEvent.click(screen.getByTestId('confirm-delete'));
      await waitFor(() => expect(screen.getAllByTestId('asset-card')).toHaveLength(2));
      // The card that took the deleted one's place has the focus, so the keys go on.
      await waitFor(() => expect(document.activeElement).toBe(card('a3')));
      expect(calls.filter(([c]) => c === 'delete_asset_with_mode').map(([, a]) => a.id)).toEqual(['a2']);
    });

    it('drops dragged cards on a folder or a collection, the whole selection when a selected card is dragged', async () => {
      const folder = { id: 'f1', name: '旅行', parent_id: null, kind: 'folder', smart_query: null };
      const collection = { id: 'c1', name: '精选', parent_id: null, kind: 'collection', smart_query: null };
      const root = { id: 'root', name: 'root', parent_id: null, kind: 'folder', smart_query: null };
      handlers.list_folders = () => [root, folder];
      handlers.list_collections = () => [collection];
      handlers.list_library_view = ({ filter }) => ({
        assets: (filter as { folderId?: string }).folderId === 'f1' ? listed.slice(0, 2) : listed.slice(2),
        memberships: [],
        total: listed.length,
      });
      handlers.move_assets_to_folder = () => null;
      handlers.add_asset_to_collection = () => null;
      await showCards();
      // Folders and collections show how many assets they hold.
      const side = (id: string) => screen.getByTestId(id);
      await waitFor(() => expect(side('side-folder').querySelector('.side-count')?.textContent).toBe('2'));
      expect(side('side-collection').querySelector('.side-count')?.textContent).toBe('1');

      const drag = (from: Element, to: Element) => {
        const data = new Map<string, string>();
        const dataTransfer = {
          get types() {
            return [...data.keys()];
          },
          setData: (t: string, v: string) => data.set(t, v),
          getData: (t: string) => data.get(t) ?? '',
          clearData: () => data.clear(),
          effectAllowed: '',
          dropEffect: '',
          files: [],
        };
        fireEvent.dragStart(from, { dataTransfer });
        fireEvent.dragOver(to, { dataTransfer });
        fireEvent.drop(to, { dataTransfer });
      };
      drag(card('a3'), side('side-folder'));
      await waitFor(() =>
        expect(calls.find(([c]) => c === 'move_assets_to_folder')?.[1]).toEqual({ assetIds: ['a3'], folderId: 'f1' }),
      );
      fireEvent.click(card('a1'));
      fireEvent.click(card('a2'), { ctrlKey: true });
      drag(card('a2'), side('side-collection'));
      await waitFor(() => expect(calls.filter(([c]) => c === 'add_asset_to_collection')).toHaveLength(2));
      expect(calls.filter(([c]) => c === 'add_asset_to_collection').map(([, a]) => a.assetId)).toEqual(['a1', 'a2']);
      await waitFor(() =>
        expect(screen.getAllByTestId('notice-info').map((n) => n.textContent)).toContain('已将 2 个素材加入「精选」×'),
      );
      expect(screen.queryByTestId('notice-error')).toBeNull();
    });
  });
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const buttonsOff = () =>
  [
    screen.getByTestId('import-files'),
    screen.getByTestId('import-folder'),
    ...(screen.queryByTestId('empty-library')?.querySelectorAll('button') ?? []),
  ].map((b) => (b as HTMLButtonElement).disabled);

describe('imports', () => {
  it('runs one import at a time: a second press, a drop or a paste while one runs imports nothing', async () => {
    let total = 0;
    const done = deferred<number>();
    handlers.count_assets = () => total;
    handlers['plugin:dialog|open'] = () => '/home/u/图片';
    handlers.import_folder = () => done.promise;
    handlers.import_image_bytes = () => testAsset('x');
    renderScreen();
    await screen.findByTestId('empty-library');
    const emptyFolderButton = within(screen.getByTestId('empty-library')).getByRole('button', { name: '导入文件夹' });
    await act(async () => {
      fireEvent.click(emptyFolderButton);
      fireEvent.click(emptyFolderButton);
    });
    await waitFor(() => expect(calls.filter(([c]) => c === 'import_folder')).toHaveLength(1));
    expect(calls.filter(([c]) => c === 'plugin:dialog|open')).toHaveLength(1);
    expect(buttonsOff()).toEqual([true, true, true, true]);
    expect(screen.getByTestId('import-count').textContent).toMatch(/^正在导入文件夹… 已用时 0:0\d$/);

    const png = new File(['x'], 'a.png', { type: 'image/png' });
    fireEvent.drop(screen.getByTestId('library-screen'), { dataTransfer: { types: ['Files'], files: [png] } });
    fireEvent.paste(document.body, { clipboardData: { files: [png] } });
    expect(calls.some(([c]) => c === 'import_image_bytes')).toBe(false);
    // The second press of the double click came in the same frame, before the buttons were off.
    expect(screen.getAllByTestId('notice-error').map((n) => n.textContent)).toEqual(
      Array(3).fill('正在导入，请等当前导入完成后再试×'),
    );

    total = 5;
    await act(async () => done.resolve(6));
    await waitFor(() => expect(screen.getByTestId('import-summary').textContent).toBe('已导入 5 个，1 个已在素材库中'));
    expect(screen.queryByTestId('import-progress')).toBeNull();
    expect(buttonsOff().every((off) => !off)).toBe(true);
  });

  it('imports chosen files eight at a time with the count, and stops at a cancel', async () => {
    const paths = Array.from({ length: 20 }, (_, i) => `/pics/p${i}.png`);
    const pending: { sources: string[]; resolve: (a: Asset[]) => void }[] = [];
    handlers['plugin:dialog|open'] = () => paths;
    handlers.import_files = ({ sources }) =>
      new Promise<Asset[]>((resolve) => pending.push({ sources: sources as string[], resolve }));
    const landed = (sources: string[]) =>
      sources.map((p) => testAsset(p, { origin_path: p, created_at: Math.floor(Date.now() / 1000) + 1 }));
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-files')));
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(pending[0].sources).toEqual(paths.slice(0, 8));
    expect(screen.getByTestId('import-count').textContent).toBe('正在导入 0 / 20');

    await act(async () => pending[0].resolve(landed(pending[0].sources)));
    await waitFor(() => expect(screen.getByTestId('import-count').textContent).toBe('正在导入 8 / 20'));
    await waitFor(() => expect(pending).toHaveLength(2));
    fireEvent.click(within(screen.getByTestId('import-progress')).getByRole('button', { name: '取消' }));
    expect(within(screen.getByTestId('import-progress')).getByRole('button').textContent).toBe('正在取消…');
    await act(async () => pending[1].resolve(landed(pending[1].sources)));
    await waitFor(() =>
      expect(screen.getByTestId('import-summary').textContent).toBe('已取消：已导入 16 个，4 个未处理'),
    );
    expect(pending).toHaveLength(2);
  });

  it('lists the files that did not come in, each refusal in one line with its whole text folded', async () => {
    handlers['plugin:dialog|open'] = () => ['/pics/ok.png', '/pics/broken.jpg'];
    const now = Math.floor(Date.now() / 1000) + 1;
    handlers.import_files = ({ sources }) => {
      const list = sources as string[];
      if (list.length === 1 && list[0].endsWith('broken.jpg')) {
        throw new Error(
          '未导入任何素材：/pics/broken.jpg: 无法解码图片 /pics/broken.jpg: VipsJpeg: premature end\nline 2',
        );
      }
      return [testAsset('n1', { origin_path: '/pics/ok.png', created_at: now })];
    };
    renderScreen();
    await screen.findByTestId('empty-library');
    await act(async () => fireEvent.click(screen.getByTestId('import-files')));
    const report = await screen.findByTestId('import-report');
    await waitFor(() =>
      expect(within(report).getByTestId('import-summary').textContent).toBe('已导入 1 个，1 个无法导入'),
    );
    const item = report.querySelector('.import-problems li')!;
    expect(item.querySelector('.problem-name')?.textContent).toBe('broken.jpg');
    // The file is named once; the decoder's words wait under the details.
    expect(item.querySelector('.problem-reason')?.textContent).toBe('无法解码图片，文件可能已损坏或格式不受支持');
    expect(item.querySelector('details pre')?.textContent).toContain('line 2');
    // The result stays in the screen's column, not over the detail panel, until dismissed.
    expect(screen.queryByTestId('notice-error')).toBeNull();
    fireEvent.click(within(report).getByRole('button', { name: '关闭导入结果' }));
    expect(screen.queryByTestId('import-report')).toBeNull();
  });
});

describe('search box', () => {
  it('searches as the user types, forgives the forms, and clears with Esc or the empty result', async () => {
    handlers.search_assets = () => [];
    handlers.list_assets_smart = () => [];
    renderScreen();
    await screen.findByTestId('empty-library');
    const box = screen.getByTestId<HTMLInputElement>('search-input');
    fireEvent.change(box, { target: { value: '猫' } });
    fireEvent.change(box, { target: { value: '猫狗' } });
    expect(calls.some(([c]) => c === 'search_assets')).toBe(false);
    // The title may show before the call goes out: wait on the call itself.
    await waitFor(() => expect(calls.filter(([c]) => c === 'search_assets').map(([, a]) => a.query)).toEqual(['猫狗']));
    expect(screen.getByTestId('scope-title').textContent).toBe('搜索：猫狗');

    fireEvent.change(box, { target: { value: 'ext:.PNG' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('scope-title').textContent).toBe('格式：png'));
    expect(calls.find(([c]) => c === 'list_assets_smart')?.[1]).toMatchObject({ query: 'ext:png' });
    const nothing = await screen.findByTestId('empty-scope');
    expect(nothing.textContent).toContain('没有找到与「ext:.PNG」相符的素材');
    fireEvent.click(within(nothing).getByRole('button', { name: '清除搜索' }));
    expect(box.value).toBe('');
    await screen.findByTestId('empty-library');

    fireEvent.change(box, { target: { value: 'tag:风景' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('scope-title').textContent).toBe('标签：风景'));
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(box.value).toBe('');
    await waitFor(() => expect(screen.getByTestId('scope-title').textContent).toBe('全部素材'));
  });

  it('shows the generated pictures under their own title and empty state, the box left as typed', async () => {
    handlers.list_assets_smart = () => [];
    renderScreen();
    await screen.findByTestId('empty-library');
    fireEvent.click(within(screen.getByTestId('side-generated')).getByRole('button'));
    await waitFor(() => expect(screen.getByTestId('scope-title').textContent).toBe('生成素材'));
    expect(screen.getByTestId<HTMLInputElement>('search-input').value).toBe('');
    expect((await screen.findByTestId('empty-scope')).textContent).toContain('还没有生成的素材');
    expect(calls.find(([c]) => c === 'list_assets_smart')?.[1]).toMatchObject({ query: 'source:generated' });
  });
});
