// The library: sidebar of scopes, the grid of the chosen scope, the detail of the focused asset.
import { useCallback, useState, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { openPathWithSystem } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { AssetGrid } from './AssetGrid';
import { DetailPanel } from './DetailPanel';
import { LibraryDialog, type Ask } from './LibraryDialogs';
import { parseSearchBox } from './query';
import { scopeTitle, type Scope } from './scope';
import { SelectionBar } from './SelectionBar';
import { Sidebar } from './Sidebar';
import { useAssetActions } from './useAssetActions';
import { useAssetList } from './useAssetList';
import { useGridKeys } from './useGridKeys';
import { useDropImport, useImports } from './useImports';
import { useColorRebuild, useLibraryVersion } from './libraryEvents';
import { useSelectionFocus } from './useSelectionFocus';
import { useSidebarData } from './useSidebarData';
import { useWork } from './useWork';

const openWithSystem = (a: Asset) => {
  if (a.store_path) openPathWithSystem(a.store_path).catch((e) => reportError('打开文件失败', e));
};

export function LibraryScreen() {
  const [scope, setScope] = useState<Scope>({ kind: 'all' });
  const [searchText, setSearchText] = useState('');
  const [ask, setAsk] = useState<Ask | null>(null);

  const { version, bump } = useLibraryVersion();
  const colors = useColorRebuild(bump);
  const side = useSidebarData(version);
  const list = useAssetList(scope, version);
  const { selection, selectedAssets, selectAll, clearSelection, clickCard, focused, focus } = useSelectionFocus(
    scope,
    list,
  );
  const work = useWork();
  const { importByDialog, importBlobs } = useImports(work, bump);
  const drop = useDropImport(importBlobs);
  const actions = useAssetActions(work.runWork, bump);

  useGridKeys(ask !== null, {
    selectAll,
    clearSelection,
    deleteSelected: () => {
      if (selectedAssets.length > 0) setAsk({ kind: 'delete', assets: selectedAssets });
    },
  });

  const onCardClick = useCallback(
    (a: Asset, e: MouseEvent) => clickCard(a, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey }),
    [clickCard],
  );

  const submitSearch = () => {
    const q = parseSearchBox(searchText);
    if (q.kind === 'all') setScope({ kind: 'all' });
    else if (q.kind === 'smart') setScope({ kind: 'smart', query: q.query });
    else setScope({ kind: 'search', text: q.text });
  };

  const currentSmartQuery = scope.kind === 'smart' ? scope.query : scope.kind === 'smartFolder' ? scope.query : null;
  const empty = !list.loading && !list.error && list.assets.length === 0;
  const libraryEmpty = empty && scope.kind === 'all';

  return (
    <div className={`library${drop.dropping ? ' dropping' : ''}`} data-testid="library-screen" {...drop.handlers}>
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
        onRebuildColors={colors.start}
        colorProgress={colors.progress}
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
          <button data-testid="import-files" onClick={() => importByDialog(false)} disabled={work.label !== null}>
            导入文件
          </button>
          <button data-testid="import-folder" onClick={() => importByDialog(true)} disabled={work.label !== null}>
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
          {work.label && (
            <span className="work" data-testid="work-indicator">
              <span className="spinner" /> {work.label}
            </span>
          )}
        </div>

        {selection.ids.size > 0 && (
          <SelectionBar
            count={selection.ids.size}
            collections={side.collections}
            folders={side.folders.filter((f) => f.kind === 'folder')}
            onClear={clearSelection}
            onSelectAll={selectAll}
            onTag={() => setAsk({ kind: 'tagSelection' })}
            onAddToCollection={(id) => actions.addToCollection(selectedAssets, id)}
            onMove={(id) => actions.moveToFolder(selectedAssets, id)}
            onExport={() => actions.exportZip(selectedAssets)}
            onDelete={() => setAsk({ kind: 'delete', assets: selectedAssets })}
          />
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
            focusedId={focused?.id ?? null}
            onClick={onCardClick}
            onOpen={openWithSystem}
            onNeedMore={list.loadMore}
            pages={list.pages}
          />
        )}
        {drop.dropping && <div className="drop-hint">松开鼠标导入图片</div>}
      </section>

      {focused && (
        <DetailPanel
          asset={focused}
          allCollections={side.collections}
          version={version}
          onRename={(a) => setAsk({ kind: 'renameAsset', asset: a })}
          onDelete={(a) => setAsk({ kind: 'delete', assets: [a] })}
          onChanged={bump}
          onFocusAsset={focus}
        />
      )}

      {ask && (
        <LibraryDialog
          ask={ask}
          scope={scope}
          onScope={setScope}
          selectionCount={selection.ids.size}
          onClose={() => setAsk(null)}
          onChanged={bump}
          onTagSelection={(text) => {
            setAsk(null);
            void actions.addTags(selectedAssets, text);
          }}
          onDeleteAssets={(assets, mode) => {
            setAsk(null);
            void actions.remove(assets, mode);
          }}
        />
      )}
    </div>
  );
}
