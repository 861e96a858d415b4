// The library: sidebar of scopes, the grid of the chosen scope, the detail of the focused asset.
import { useCallback, useMemo, useRef, useState, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { openPathWithSystem } from '../ipc/commands';
import type { Asset, CanvasLocation, FolderRecord } from '../ipc/types';
import { locateAsset } from '../canvas/locate';
import { AssetGrid } from './AssetGrid';
import { DetailPanel } from './DetailPanel';
import { ImportProgressBar, ImportReport } from '../imports/ImportStatus';
import { LibraryDialog, type Ask } from './LibraryDialogs';
import { Preview } from './Preview';
import { smartQueryOf, type Scope } from './scope';
import { LibrarySelectionBar } from './LibrarySelectionBar';
import { Sidebar } from './Sidebar';
import { useGenerationGroups } from './groups/useGenerationGroups';
import { useCaptioned } from './captioned/useCaptioned';
import { useAssetActions } from './useAssetActions';
import { useAssetList } from './useAssetList';
import { useProjects } from '../projects/useProjects';
import { useGridKeys } from './useGridKeys';
import { useDropImport, useImports } from '../imports/useImports';
import { sourceDropHandlers, whenDrawn } from '../sourceBrowser/useSourceDrop';
import { useColorRebuild, useLibraryVersion } from './libraryEvents';
import { useSelectionFocus } from './useSelectionFocus';
import { useSidebarData } from './useSidebarData';
import { useWork } from './useWork';
import { VisualProfilePanel, type ProfileFolder } from '../visual_profile/VisualProfilePanel';
import { EmptyScope } from './EmptyScope';
import { LibraryPrompts, type PromptsFor } from './LibraryPrompts';
import { EmptyLibrary, LibraryToolbar } from './LibraryToolbar';
import { ScopeBar } from './ScopeBar';
import { useSearchBox } from './useSearchBox';
import { CatalogBrowser } from '../catalog/CatalogBrowser';
import { THUMB_STEP, useViewPrefs } from './viewPrefs';
import './library.css';
import { ErrorText } from '../common/ErrorText';

const openWithSystem = (a: Asset) => {
  if (a.store_path) openPathWithSystem(a.store_path).catch((e) => reportError('打开文件失败', e));
};

/** The picture's card is looked up here; the canvas it lies on is opened by the caller. */
function showOnCanvas(a: Asset, open: (at: CanvasLocation) => void) {
  locateAsset(a.id).then(
    (at) => (at ? open(at) : notify('这张图片还没有放到画布上')),
    (e) => reportError('查找卡片失败', e),
  );
}

/** `onShowCard` opens the canvas that holds a picture's card, centred on it. */
export function LibraryScreen(props: { onShowCard?: (at: CanvasLocation) => void } = {}) {
  const [scope, setScope] = useState<Scope>({ kind: 'all' });
  const [ask, setAsk] = useState<Ask | null>(null);
  // The selection's prompts or pack, for the pictures selected when it was opened.
  const [promptsFor, setPromptsFor] = useState<PromptsFor | null>(null);
  const [preview, setPreview] = useState<Asset | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  // The projects a picture can be put into; archived ones are not offered.
  const listedProjects = useProjects().projects;
  const projects = useMemo(
    () => (listedProjects ?? []).filter((p) => p.archived_at === null).map((p) => ({ id: p.id, name: p.name })),
    [listedProjects],
  );
  const prefs = useViewPrefs();

  const { version, bump } = useLibraryVersion();
  const colors = useColorRebuild(bump);
  const gen = useGenerationGroups(version);
  const side = useSidebarData(version);
  const listed = useAssetList(scope, version);
  const captioned = useCaptioned(version);
  // 未反推: the loaded cards without a caption, the ones a batch describe still has to do.
  const [uncaptioned, setUncaptioned] = useState(false);
  const shownAssets = useMemo(
    () => (uncaptioned ? listed.assets.filter((a) => !captioned.has(a.id)) : listed.assets),
    [listed.assets, uncaptioned, captioned],
  );
  const list = shownAssets === listed.assets ? listed : { ...listed, assets: shownAssets };
  const sel = useSelectionFocus(scope, list);
  const { selection, selectedAssets, focused, focus } = sel;
  const work = useWork();
  const imports = useImports(bump);
  const drop = useDropImport(imports.importBlobs, imports.busy);
  // Pictures from 素材发现 land in the library itself, outside any project.
  const sourceDrop = useMemo(
    () =>
      sourceDropHandlers({
        projectId: null,
        place: (a) => whenDrawn(`[data-testid="asset-card"][data-asset-id="${CSS.escape(a.id)}"]`),
      }),
    [],
  );
  const actions = useAssetActions(work.runWork, bump);
  const importClosed = imports.busy || work.label !== null;

  useGridKeys({
    selectAll: sel.selectAll,
    clearSelection: sel.clearSelection,
    deleteSelected: () => {
      const cursor = list.assets.find((a) => a.id === sel.cursorId);
      const assets = selectedAssets.length > 0 ? selectedAssets : cursor ? [cursor] : [];
      if (assets.length > 0) setAsk({ kind: 'delete', assets });
    },
    focusSearch: () => {
      searchBox.current?.focus();
      searchBox.current?.select();
    },
  });

  const { clickCard } = sel;
  const onCardClick = useCallback(
    (a: Asset, e: MouseEvent) => clickCard(a, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey }),
    [clickCard],
  );

  const search = useSearchBox(setScope);

  const dropOn = (what: 'folder' | 'collection', place: FolderRecord, ids: string[]) => {
    const byId = new Map(list.assets.map((a) => [a.id, a]));
    const assets = ids.map((id) => byId.get(id)).filter((a): a is Asset => a !== undefined);
    if (what === 'folder') void actions.moveToFolder(assets, place);
    else void actions.addToCollection(assets, place);
  };

  const [profileFolder, setProfileFolder] = useState<ProfileFolder | null>(null);
  const [catalogOpen, setCatalogOpen] = useState(false);
  const empty = !list.loading && !list.error && list.assets.length === 0;
  const libraryEmpty = empty && scope.kind === 'all';
  const searched = scope.kind === 'search' || scope.kind === 'smart' ? search.text.trim() : '';

  return (
    <div className={`library${drop.dropping ? ' dropping' : ''}`} data-testid="library-screen" {...drop.handlers}>
      <Sidebar
        data={side}
        scope={scope}
        onScope={(s) => {
          // The box holds what the user typed, not the query behind a sidebar entry.
          search.forget();
          setScope(s);
        }}
        onNewFolder={() => setAsk({ kind: 'newFolder' })}
        onNewCollection={() => setAsk({ kind: 'newCollection' })}
        onNewSmartFolder={() => {
          const query = smartQueryOf(scope);
          if (!query) {
            notify('请先用标签、格式或来源筛选（如 tag:风景、ext:png、source:generated），再保存为智能文件夹', 'error');
            return;
          }
          setAsk({ kind: 'newSmart', query });
        }}
        onRenameFolder={(f) => setAsk({ kind: 'renameFolder', folder: f })}
        onDeleteFolder={(f) => setAsk({ kind: 'deleteFolder', folder: f })}
        onRebuildColors={colors.start}
        colorProgress={colors.progress}
        onDropOnFolder={(f, ids) => dropOn('folder', f, ids)}
        onDropOnCollection={(c, ids) => dropOn('collection', c, ids)}
      />

      <section
        className="library-main"
        data-testid="library-main"
        onDragOver={(e) => void sourceDrop.onDragOver(e)}
        onDragLeave={sourceDrop.onDragLeave}
        onDrop={(e) => void sourceDrop.onDrop(e)}
      >
        <LibraryToolbar
          searchBox={searchBox}
          search={search}
          onOpenPrompted={() => setPromptsFor({ kind: 'prompted', ids: [], assets: [] })}
          onOpenCatalog={() => setCatalogOpen(true)}
          onPresets={() => setAsk({ kind: 'presets' })}
          onImport={imports.importByDialog}
          importClosed={importClosed}
        />

        <ScopeBar
          scope={scope}
          count={list.assets.length}
          done={list.done}
          uncaptioned={uncaptioned}
          onToggleUncaptioned={() => setUncaptioned((u) => !u)}
          workLabel={work.label}
          onProfile={setProfileFolder}
          prefs={prefs}
        />

        {imports.progress && <ImportProgressBar progress={imports.progress} onCancel={imports.cancel} />}
        {imports.result && <ImportReport result={imports.result} onDismiss={imports.dismissResult} />}

        {selection.ids.size > 0 ? (
          <LibrarySelectionBar
            sel={sel}
            assets={list.assets}
            side={side}
            projects={projects}
            actions={actions}
            ask={setAsk}
            openPrompts={setPromptsFor}
            onShowCard={props.onShowCard}
          />
        ) : (
          // The bar's room stays when nothing is selected, so that the cards do not jump under the
          // pointer as a click or a rectangle selects the first one.
          !empty && (
            <div className="selection-bar idle">单击、按住 Ctrl 或 Shift 单击、在空白处拖动，或用方向键选择素材</div>
          )
        )}

        {list.error && (
          <div className="error-box" data-testid="list-error">
            读取素材失败：
            <ErrorText text={list.error} />
          </div>
        )}
        {libraryEmpty && <EmptyLibrary onImport={imports.importByDialog} importClosed={importClosed} />}
        {empty && !libraryEmpty && <EmptyScope scope={scope} searched={searched} onClearSearch={search.clear} />}
        {!empty && (
          <AssetGrid
            assets={list.assets}
            selected={selection.ids}
            cursorId={sel.cursorId}
            thumbSize={prefs.thumbSize}
            fit={prefs.fit}
            onClick={onCardClick}
            onOpen={openWithSystem}
            onCursor={sel.moveCursor}
            onFocusCard={sel.setCursor}
            onPreview={setPreview}
            onDetail={focus}
            onBoxSelect={sel.boxSelect}
            onZoom={(step) => prefs.setThumbSize((n) => n + step * THUMB_STEP)}
            onNeedMore={list.loadMore}
            pages={list.pages}
            groups={gen.groups}
            captioned={captioned}
            onShown={gen.shown}
            onSelectGroup={(a) => {
              // The grid shows one card per session: the group's cards here are selected.
              const members = new Set((gen.groups.get(a.id) ?? []).map((m) => m.id));
              sel.boxSelect(
                list.assets.filter((x) => x.id === a.id || members.has(x.id)).map((x) => x.id),
                null,
              );
            }}
          />
        )}
        {drop.dropping && <div className="drop-hint">松开鼠标导入图片</div>}
      </section>

      {focused && (
        <DetailPanel
          asset={focused}
          allCollections={side.collections}
          projects={projects}
          onAddToProject={(a, id) => {
            const p = projects.find((x) => x.id === id);
            if (p) void actions.addToProject([a], p);
          }}
          onAddToCanvas={(a, id) => {
            const p = projects.find((x) => x.id === id);
            if (!p) return;
            // The card is shown where it landed, as "在画布中查看" shows one.
            void actions.addToCanvas([a], p).then((at) => at && props.onShowCard?.(at));
          }}
          version={version}
          onRename={(a) => setAsk({ kind: 'renameAsset', asset: a })}
          onDelete={(a) => setAsk({ kind: 'delete', assets: [a] })}
          onChanged={bump}
          onFocusAsset={focus}
          onShowOnCanvas={props.onShowCard ? (a) => showOnCanvas(a, props.onShowCard!) : undefined}
          onOpenProject={(projectId) => props.onShowCard?.({ projectId, nodeId: '', threadId: null })}
          onClose={() => focus(null)}
        />
      )}

      {preview && (
        <Preview
          asset={preview}
          onStep={(delta) => {
            // The pictures in the order the grid shows them; the ends stay where they are.
            const at = list.assets.findIndex((a) => a.id === preview.id);
            const next = at < 0 ? undefined : list.assets[at + delta];
            if (next) setPreview(next);
          }}
          onClose={() => setPreview(null)}
        />
      )}

      <LibraryPrompts
        promptsFor={promptsFor}
        setPromptsFor={setPromptsFor}
        projects={projects}
        onChanged={bump}
        onShowCard={props.onShowCard}
      />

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
      {catalogOpen && <CatalogBrowser onClose={() => setCatalogOpen(false)} />}
      {profileFolder && <VisualProfilePanel folder={profileFolder} onClose={() => setProfileFolder(null)} />}
    </div>
  );
}
