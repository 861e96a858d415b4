import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent } from 'react';
import {
  countAssets,
  getAssetsByIds,
  createCollection,
  createFolder,
  createSmartFolder,
  deleteAssetWithMode,
  deleteFolder,
  exportAssetsZip,
  importFiles,
  importFolder,
  importImageBytes,
  listAssetTags,
  listCollections,
  listFolders,
  listTags,
  moveAssetsToFolder,
  onAssetsChanged,
  onColorRebuildProgress,
  openDialog,
  openPathWithSystem,
  paletteOverview,
  recomputeColors,
  renameAsset,
  renameFolder,
  saveDialog,
  setAssetTags,
  addAssetToCollection,
} from '../ipc/commands';
import type { Asset, DeleteMode, FolderRecord } from '../ipc/types';
import { busy } from '../common/busy';
import { Modal, TextPrompt } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import { AssetGrid } from './AssetGrid';
import { DeleteDialog } from './DeleteDialog';
import { DetailPanel } from './DetailPanel';
import { PresetsDialog } from './PresetsDialog';
import { dialogPaths, imageFiles, IMPORT_FILTERS, readAsDataUrl } from './importing';
import { describeSmartQuery, parseSearchBox, splitTagInput } from './query';
import { scopeTitle, type Scope } from './scope';
import { clickSelect, emptySelection, pruneSelection, type Selection } from './selection';
import { Sidebar, type SidebarData } from './Sidebar';
import { useAssetList } from './useAssetList';

type Ask =
  | { kind: 'newFolder' }
  | { kind: 'newCollection' }
  | { kind: 'newSmart'; query: string }
  | { kind: 'renameFolder'; folder: FolderRecord }
  | { kind: 'deleteFolder'; folder: FolderRecord }
  | { kind: 'renameAsset'; asset: Asset }
  | { kind: 'tagSelection' }
  | { kind: 'delete'; assets: Asset[] }
  | { kind: 'presets' };

const KIND_NAME: Record<string, string> = { folder: '文件夹', smart: '智能文件夹', collection: '收藏集' };

export function LibraryScreen() {
  const [scope, setScope] = useState<Scope>({ kind: 'all' });
  const [version, setVersion] = useState(0);
  const [searchText, setSearchText] = useState('');
  const [side, setSide] = useState<SidebarData>({ total: null, folders: [], collections: [], tags: [], palette: [] });
  const [selection, setSelection] = useState<Selection>(emptySelection);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [focusedAsset, setFocusedAsset] = useState<Asset | null>(null);
  const [work, setWork] = useState<string | null>(null);
  const [colorProgress, setColorProgress] = useState<{ done: number; total: number } | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [dropping, setDropping] = useState(false);
  const dragDepth = useRef(0);

  const list = useAssetList(scope, version);

  // ---- library data and change events
  const refreshSide = useCallback(async () => {
    const fail = (what: string) => (e: unknown) => {
      reportError(what, e);
      return null;
    };
    const [total, folders, collections, manual, auto, palette] = await Promise.all([
      countAssets().catch(fail('读取素材数量失败')),
      listFolders().catch(fail('读取文件夹失败')),
      listCollections().catch(fail('读取收藏集失败')),
      listTags('manual').catch(fail('读取标签失败')),
      listTags('auto').catch(() => null),
      paletteOverview().catch(fail('读取颜色失败')),
    ]);
    setSide((prev) => ({
      total: total ?? prev.total,
      folders: folders ?? prev.folders,
      collections: collections ?? prev.collections,
      tags: manual || auto ? [...(manual ?? []), ...(auto ?? [])] : prev.tags,
      palette: palette ?? prev.palette,
    }));
  }, []);

  useEffect(() => {
    void refreshSide();
  }, [refreshSide, version]);

  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bump = useCallback(() => {
    if (pending.current) clearTimeout(pending.current);
    pending.current = setTimeout(() => setVersion((v) => v + 1), 120);
  }, []);

  useEffect(() => {
    const offs = [
      onAssetsChanged(() => bump()),
      onColorRebuildProgress((m) => {
        const p = m.payload;
        if (p.ended) {
          setColorProgress(null);
          busy.set((b) => ({ ...b, organising: false }));
          bump();
        } else {
          setColorProgress({ done: p.done, total: p.total });
          busy.set((b) => ({ ...b, organising: true }));
        }
      }),
    ];
    for (const off of offs) off.catch((e) => reportError('订阅素材库事件失败', e));
    return () => {
      for (const off of offs) off.then((f) => f()).catch(() => {});
    };
  }, [bump]);

  // ---- selection and focus
  useEffect(() => {
    setSelection((s) => pruneSelection(s, list.assets));
    if (!focusedId) return;
    const a = list.assets.find((x) => x.id === focusedId);
    if (a) {
      setFocusedAsset(a);
      return;
    }
    if (list.loading) return;
    // Not among the cards (another image of a session, or gone): ask for it by id.
    let live = true;
    getAssetsByIds([focusedId]).then(
      (found) => {
        if (!live) return;
        if (found.length === 0 || found[0].library_hidden) {
          setFocusedId(null);
          setFocusedAsset(null);
        } else setFocusedAsset(found[0]);
      },
      (e) => reportError('读取素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [list.assets, list.loading, focusedId]);

  useEffect(() => {
    setSelection(emptySelection);
    setFocusedId(null);
    setFocusedAsset(null);
  }, [scope]);

  const onCardClick = useCallback(
    (a: Asset, e: MouseEvent) => {
      setSelection((s) => clickSelect(s, list.assets, a.id, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey }));
      setFocusedId(a.id);
      setFocusedAsset(a);
    },
    [list.assets],
  );
  const onOpen = useCallback((a: Asset) => {
    if (a.store_path) openPathWithSystem(a.store_path).catch((e) => reportError('打开文件失败', e));
  }, []);

  const selectedAssets = useMemo(() => list.assets.filter((a) => selection.ids.has(a.id)), [list.assets, selection]);

  // ---- long work with a visible state
  const runWork = useCallback(async <T,>(label: string, fn: () => Promise<T>): Promise<T | undefined> => {
    setWork(label);
    try {
      return await fn();
    } finally {
      setWork(null);
    }
  }, []);

  const importByDialog = async (folder: boolean) => {
    try {
      const answer = await openDialog(
        folder
          ? { title: '选择要导入的文件夹', directory: true }
          : { title: '选择要导入的文件', multiple: true, filters: IMPORT_FILTERS },
      );
      const paths = dialogPaths(answer);
      if (paths.length === 0) return;
      if (folder) {
        const n = await runWork('正在导入文件夹…', () => importFolder(paths[0]));
        notify(`已导入 ${n ?? 0} 个素材`);
      } else {
        const assets = await runWork(`正在导入 ${paths.length} 个文件…`, () => importFiles(paths));
        notify(`已导入 ${assets?.length ?? 0} 个素材`);
      }
      bump();
    } catch (e) {
      reportError('导入失败', e);
    }
  };

  const importBlobs = useCallback(
    async (files: { blob: Blob; name: string | null }[], source: 'imported' | 'clipboard') => {
      let ok = 0;
      for (let i = 0; i < files.length; i++) {
        setWork(`正在导入 ${i + 1}/${files.length}…`);
        try {
          const dataUrl = await readAsDataUrl(files[i].blob);
          await importImageBytes(dataUrl, files[i].name, source);
          ok++;
        } catch (e) {
          reportError(`导入「${files[i].name ?? '粘贴的图片'}」失败`, e);
        }
      }
      setWork(null);
      if (ok > 0) notify(`已导入 ${ok} 个素材`);
      bump();
    },
    [bump],
  );

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDropping(false);
    const all = Array.from(e.dataTransfer.files);
    const images = imageFiles(all);
    if (all.length > images.length)
      notify(`${all.length - images.length} 个文件不是图片，拖放只能导入图片，其他文件请用“导入文件”。`, 'error');
    if (images.length)
      void importBlobs(
        images.map((f) => ({ blob: f, name: f.name })),
        'imported',
      );
  };

  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && target.closest('input, textarea, [contenteditable]')) return;
      const images = imageFiles(e.clipboardData?.files);
      if (images.length === 0) return;
      e.preventDefault();
      void importBlobs(
        images.map((f) => ({ blob: f, name: null })),
        'clipboard',
      );
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [importBlobs]);

  // Keys on the grid: Ctrl/⌘+A selects every card, Esc clears, Delete asks to delete.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (ask || (target && target.closest('input, textarea, select, [contenteditable]'))) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setSelection({ ids: new Set(list.assets.map((a) => a.id)), anchor: null });
      } else if (e.key === 'Escape') {
        setSelection(emptySelection);
      } else if (e.key === 'Delete' && selectedAssets.length > 0) {
        setAsk({ kind: 'delete', assets: selectedAssets });
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [ask, list.assets, selectedAssets]);

  // ---- search
  const submitSearch = () => {
    const q = parseSearchBox(searchText);
    if (q.kind === 'all') setScope({ kind: 'all' });
    else if (q.kind === 'smart') setScope({ kind: 'smart', query: q.query });
    else setScope({ kind: 'search', text: q.text });
  };

  // ---- actions on the selection
  const exportZip = async () => {
    const ids = selectedAssets.map((a) => a.id);
    if (ids.length === 0) return;
    try {
      const path = await saveDialog({
        title: '导出为 ZIP',
        defaultPath: 'Quorvelle 素材.zip',
        filters: [{ name: 'ZIP 压缩包', extensions: ['zip'] }],
      });
      if (!path) return;
      const n = await runWork('正在导出…', () => exportAssetsZip(ids, path));
      notify(`已导出 ${n ?? 0} 个文件`);
    } catch (e) {
      reportError('导出失败', e);
    }
  };

  const removeAssets = async (assets: Asset[], mode: DeleteMode) => {
    setAsk(null);
    let removed = 0;
    const failedMoves: string[] = [];
    await runWork('正在删除…', async () => {
      for (const a of assets) {
        try {
          const report = await deleteAssetWithMode(a.id, mode, null);
          removed += report.deleted_assets;
          failedMoves.push(...report.failed_moves);
        } catch (e) {
          reportError(`删除「${a.name}」失败`, e);
        }
      }
    });
    if (failedMoves.length) notify(`以下文件未能放回原位置：${failedMoves.join('、')}`, 'error');
    if (removed) notify(`已删除 ${removed} 个素材`);
    bump();
  };

  const tagSelection = async (text: string) => {
    setAsk(null);
    const names = splitTagInput(text);
    if (names.length === 0) return;
    await runWork('正在添加标签…', async () => {
      for (const a of selectedAssets) {
        try {
          const tags = await listAssetTags(a.id);
          const manual = tags.filter((t) => t.source === 'manual').map((t) => t.name);
          await setAssetTags(a.id, [...manual, ...names.filter((n) => !manual.includes(n))], 'manual');
        } catch (e) {
          reportError(`给「${a.name}」添加标签失败`, e);
        }
      }
    });
    bump();
  };

  const addSelectionToCollection = async (collectionId: string) => {
    await runWork('正在加入收藏集…', async () => {
      for (const a of selectedAssets) {
        await addAssetToCollection(a.id, collectionId).catch((e) => reportError(`「${a.name}」加入收藏集失败`, e));
      }
    });
    bump();
  };

  const moveSelection = async (folderId: string) => {
    try {
      await moveAssetsToFolder(
        selectedAssets.map((a) => a.id),
        folderId,
      );
      bump();
    } catch (e) {
      reportError('移动失败', e);
    }
  };

  const doAsk = async (fn: () => Promise<unknown>, what: string) => {
    setAsk(null);
    try {
      await fn();
    } catch (e) {
      reportError(what, e);
    }
    bump();
  };

  const currentSmartQuery = scope.kind === 'smart' ? scope.query : scope.kind === 'smartFolder' ? scope.query : null;
  const plainFolders = side.folders.filter((f) => f.kind === 'folder');

  const empty = !list.loading && !list.error && list.assets.length === 0;
  const libraryEmpty = empty && scope.kind === 'all';

  return (
    <div
      className={`library${dropping ? ' dropping' : ''}`}
      data-testid="library-screen"
      onDragEnter={(e) => {
        if (!e.dataTransfer.types.includes('Files')) return;
        dragDepth.current++;
        setDropping(true);
      }}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDragLeave={() => {
        // Leaving a child fires too: the hint goes only when the pointer has left the screen.
        dragDepth.current = Math.max(0, dragDepth.current - 1);
        if (dragDepth.current === 0) setDropping(false);
      }}
      onDrop={(e) => {
        dragDepth.current = 0;
        onDrop(e);
      }}
    >
      <Sidebar
        data={side}
        scope={scope}
        onScope={(s) => {
          setScope(s);
          if (s.kind !== 'search') setSearchText(s.kind === 'smart' ? s.query : '');
        }}
        onNewFolder={() => setAsk({ kind: 'newFolder' })}
        onNewCollection={() => setAsk({ kind: 'newCollection' })}
        onNewSmartFolder={() => {
          if (!currentSmartQuery) {
            notify('请先用标签、格式或来源筛选（如 tag:风景、ext:png、source:generated），再保存为智能文件夹', 'error');
            return;
          }
          setAsk({ kind: 'newSmart', query: currentSmartQuery });
        }}
        onRenameFolder={(f) => setAsk({ kind: 'renameFolder', folder: f })}
        onDeleteFolder={(f) => setAsk({ kind: 'deleteFolder', folder: f })}
        onRebuildColors={() => {
          setColorProgress({ done: 0, total: 0 });
          busy.set((b) => ({ ...b, organising: true }));
          recomputeColors().catch((e) => {
            setColorProgress(null);
            busy.set((b) => ({ ...b, organising: false }));
            reportError('重建颜色失败', e);
          });
        }}
        colorProgress={colorProgress}
      />

      <section className="library-main">
        <div className="toolbar">
          <input
            className="search"
            type="search"
            data-testid="search-input"
            placeholder="搜索名称、标签、提示词…（支持 tag:、ext:、source:）"
            title="输入词语搜索名称、标签、提示词、描述；以 - 开头的词表示排除。也可输入 tag:名称、ext:png、source:generated 精确筛选。"
            value={searchText}
            onChange={(e) => setSearchText(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && submitSearch()}
          />
          <button onClick={submitSearch}>搜索</button>
          <div className="toolbar-spacer" />
          <button onClick={() => setAsk({ kind: 'presets' })}>预设</button>
          <button data-testid="import-files" onClick={() => importByDialog(false)} disabled={work !== null}>
            导入文件
          </button>
          <button data-testid="import-folder" onClick={() => importByDialog(true)} disabled={work !== null}>
            导入文件夹
          </button>
        </div>

        <div className="scope-bar">
          <h2 data-testid="scope-title">{scopeTitle(scope)}</h2>
          <span className="muted" data-testid="shown-count">
            {list.assets.length}
            {list.done ? '' : '+'} 项
          </span>
          {scope.kind === 'search' && list.assets.length >= 2000 && <span className="muted">只显示前 2000 个结果</span>}
          {work && (
            <span className="work" data-testid="work-indicator">
              <span className="spinner" /> {work}
            </span>
          )}
        </div>

        {selection.ids.size > 0 && (
          <div className="selection-bar" data-testid="selection-bar">
            <span>已选 {selection.ids.size} 项</span>
            <button onClick={() => setSelection(emptySelection)}>取消选择</button>
            <button onClick={() => setSelection({ ids: new Set(list.assets.map((a) => a.id)), anchor: null })}>
              全选
            </button>
            <button onClick={() => setAsk({ kind: 'tagSelection' })}>添加标签</button>
            {side.collections.length > 0 && (
              <select
                value=""
                aria-label="加入收藏集"
                onChange={(e) => e.target.value && addSelectionToCollection(e.target.value)}
              >
                <option value="">加入收藏集…</option>
                {side.collections.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            )}
            {plainFolders.length > 0 && (
              <select
                value=""
                aria-label="移动到文件夹"
                onChange={(e) => e.target.value && moveSelection(e.target.value)}
              >
                <option value="">移动到文件夹…</option>
                {plainFolders.map((f) => (
                  <option key={f.id} value={f.id}>
                    {f.id === 'root' ? '根目录' : f.name}
                  </option>
                ))}
              </select>
            )}
            <button data-testid="export-zip" onClick={exportZip}>
              导出 ZIP
            </button>
            <button
              className="danger"
              data-testid="delete-selection"
              onClick={() => setAsk({ kind: 'delete', assets: selectedAssets })}
            >
              删除
            </button>
          </div>
        )}

        {list.error && (
          <div className="error-box" data-testid="list-error">
            读取素材失败：{list.error}
          </div>
        )}
        {libraryEmpty && (
          <div className="empty" data-testid="empty-library">
            <h3>素材库还是空的</h3>
            <p>导入文件或文件夹，或直接把图片拖到这里，也可以粘贴剪贴板里的图片。</p>
            <div className="empty-actions">
              <button className="primary" onClick={() => importByDialog(false)}>
                导入文件
              </button>
              <button onClick={() => importByDialog(true)}>导入文件夹</button>
            </div>
          </div>
        )}
        {empty && !libraryEmpty && (
          <div className="empty" data-testid="empty-scope">
            <h3>没有符合条件的素材</h3>
          </div>
        )}
        {!empty && (
          <AssetGrid
            assets={list.assets}
            selected={selection.ids}
            focusedId={focusedId}
            onClick={onCardClick}
            onOpen={onOpen}
            onNeedMore={list.loadMore}
            pages={list.pages}
          />
        )}
        {dropping && <div className="drop-hint">松开鼠标导入图片</div>}
      </section>

      {focusedAsset && (
        <DetailPanel
          asset={focusedAsset}
          allCollections={side.collections}
          version={version}
          onRename={(a) => setAsk({ kind: 'renameAsset', asset: a })}
          onDelete={(a) => setAsk({ kind: 'delete', assets: [a] })}
          onChanged={bump}
          onFocusAsset={(a) => {
            setFocusedId(a.id);
            setFocusedAsset(a);
          }}
        />
      )}

      {ask?.kind === 'newFolder' && (
        <TextPrompt
          title="新建文件夹"
          label="名称"
          onCancel={() => setAsk(null)}
          onSubmit={(name) => doAsk(() => createFolder(name), '新建文件夹失败')}
        />
      )}
      {ask?.kind === 'newCollection' && (
        <TextPrompt
          title="新建收藏集"
          label="名称"
          onCancel={() => setAsk(null)}
          onSubmit={(name) => doAsk(() => createCollection(name), '新建收藏集失败')}
        />
      )}
      {ask?.kind === 'newSmart' && (
        <TextPrompt
          title={`新建智能文件夹（${describeSmartQuery(ask.query)}）`}
          label="名称"
          initial={describeSmartQuery(ask.query)}
          onCancel={() => setAsk(null)}
          onSubmit={(name) => doAsk(() => createSmartFolder(name, ask.query), '新建智能文件夹失败')}
        />
      )}
      {ask?.kind === 'renameFolder' && (
        <TextPrompt
          title={`重命名${KIND_NAME[ask.folder.kind] ?? ''}`}
          label="新名称"
          initial={ask.folder.name}
          onCancel={() => setAsk(null)}
          onSubmit={(name) =>
            doAsk(async () => {
              await renameFolder(ask.folder.id, name);
              if ('id' in scope && scope.id === ask.folder.id) setScope({ ...scope, name });
            }, '重命名失败')
          }
        />
      )}
      {ask?.kind === 'deleteFolder' && (
        <Modal
          title={`删除${KIND_NAME[ask.folder.kind] ?? ''}`}
          onClose={() => setAsk(null)}
          actions={
            <>
              <button onClick={() => setAsk(null)}>取消</button>
              <button
                className="danger"
                onClick={() =>
                  doAsk(async () => {
                    await deleteFolder(ask.folder.id);
                    if ('id' in scope && scope.id === ask.folder.id) setScope({ kind: 'all' });
                  }, '删除失败')
                }
              >
                删除
              </button>
            </>
          }
        >
          <p>确定删除「{ask.folder.name}」？其中的素材不会被删除。</p>
        </Modal>
      )}
      {ask?.kind === 'renameAsset' && (
        <TextPrompt
          title="重命名素材"
          label="新名称"
          initial={ask.asset.name}
          onCancel={() => setAsk(null)}
          onSubmit={(name) => doAsk(() => renameAsset(ask.asset.id, name), '重命名失败')}
        />
      )}
      {ask?.kind === 'tagSelection' && (
        <TextPrompt
          title={`给 ${selection.ids.size} 个素材添加标签`}
          label="标签（逗号分隔）"
          onCancel={() => setAsk(null)}
          onSubmit={tagSelection}
        />
      )}
      {ask?.kind === 'presets' && <PresetsDialog onClose={() => setAsk(null)} />}
      {ask?.kind === 'delete' && (
        <DeleteDialog
          assets={ask.assets}
          onCancel={() => setAsk(null)}
          onConfirm={(mode) => removeAssets(ask.assets, mode)}
        />
      )}
    </div>
  );
}
