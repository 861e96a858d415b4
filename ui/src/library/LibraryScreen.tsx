// The library: sidebar of scopes, the grid of the chosen scope, the detail of the focused asset.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { openPathWithSystem } from '../ipc/commands';
import type { Asset, CanvasLocation, FolderRecord } from '../ipc/types';
import { locateAsset } from '../canvas/locate';
import { AssetGrid } from './AssetGrid';
import { DetailPanel } from './DetailPanel';
import { folderKind } from './folderKind';
import { THUMB_MAX, THUMB_MIN } from './grid';
import { ImportProgressBar, ImportReport } from '../imports/ImportStatus';
import { LibraryDialog, type Ask } from './LibraryDialogs';
import { Preview } from './Preview';
import { parseSearchBox } from './query';
import { scopeKey, scopeTitle, smartQueryOf, type Scope } from './scope';
import { SelectionBar } from './SelectionBar';
import { PackDialog } from './prompts/PackDialog';
import { PromptedView } from './prompts/PromptedView';
import { inSelectionOrder } from './prompts/promptOps';
import { SelectionPrompts } from './prompts/SelectionPrompts';
import { describeQueue } from '../understanding/describeQueue';
import { describeDefaults } from '../understanding/UnderstandPanel';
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
import { CatalogBrowser } from '../catalog/CatalogBrowser';
import { THUMB_STEP, useViewPrefs } from './viewPrefs';
import './library.css';
import { ErrorText } from '../common/ErrorText';

const openWithSystem = (a: Asset) => {
  if (a.store_path) openPathWithSystem(a.store_path).catch((e) => reportError('打开文件失败', e));
};

/** How long typing pauses before the search runs. */
const SEARCH_DELAY_MS = 250;

/** The picture's card is looked up here; the canvas it lies on is opened by the caller. */
function showOnCanvas(a: Asset, open: (at: CanvasLocation) => void) {
  locateAsset(a.id).then(
    (at) => (at ? open(at) : notify('这张图片还没有放到画布上')),
    (e) => reportError('查找卡片失败', e),
  );
}

function EmptyScope(props: { scope: Scope; searched: string; onClearSearch: () => void }) {
  if (props.searched) {
    return (
      <div className="empty" data-testid="empty-scope">
        <h3>没有找到与「{props.searched}」相符的素材</h3>
        <p>换个词试试，或清除搜索查看全部素材。</p>
        <button onClick={props.onClearSearch}>清除搜索</button>
      </div>
    );
  }
  const text =
    props.scope.kind === 'generated'
      ? { title: '还没有生成的素材', hint: '生成的图片和视频会出现在这里。' }
      : props.scope.kind === 'folder' || props.scope.kind === 'collection'
        ? { title: '这里还没有素材', hint: '在素材库中选中图片，拖到左侧的文件夹或收藏集即可加入。' }
        : { title: '没有符合条件的素材', hint: '' };
  return (
    <div className="empty" data-testid="empty-scope">
      <h3>{text.title}</h3>
      {text.hint && <p>{text.hint}</p>}
    </div>
  );
}

/** `onShowCard` opens the canvas that holds a picture's card, centred on it. */
export function LibraryScreen(props: { onShowCard?: (at: CanvasLocation) => void } = {}) {
  const [scope, setScope] = useState<Scope>({ kind: 'all' });
  const [searchText, setSearchText] = useState('');
  const [ask, setAsk] = useState<Ask | null>(null);
  // The selection's prompts or pack, for the pictures selected when it was opened.
  const [promptsFor, setPromptsFor] = useState<{
    kind: 'prompts' | 'pack' | 'prompted';
    ids: string[];
    assets: Asset[];
  } | null>(null);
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

  // The box searches as the user types, after a short pause; Enter searches at once. The scope
  // changes only when the query does, so a pause keeps the selection.
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const applySearch = (text: string) => {
    clearTimeout(timer.current);
    const q = parseSearchBox(text);
    const next: Scope = q.kind === 'all' ? { kind: 'all' } : q.kind === 'smart' ? { kind: 'smart', query: q.query } : q;
    setScope((current) => (scopeKey(current) === scopeKey(next) ? current : next));
  };
  const typeSearch = (text: string) => {
    setSearchText(text);
    clearTimeout(timer.current);
    if (!text.trim()) applySearch('');
    else timer.current = setTimeout(() => applySearch(text), SEARCH_DELAY_MS);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  const clearSearch = () => {
    setSearchText('');
    applySearch('');
  };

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
  const searched = scope.kind === 'search' || scope.kind === 'smart' ? searchText.trim() : '';

  return (
    <div className={`library${drop.dropping ? ' dropping' : ''}`} data-testid="library-screen" {...drop.handlers}>
      <Sidebar
        data={side}
        scope={scope}
        onScope={(s) => {
          // The box holds what the user typed, not the query behind a sidebar entry.
          clearTimeout(timer.current);
          setSearchText('');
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
        <div className="toolbar">
          <input
            ref={searchBox}
            className="search"
            type="search"
            data-testid="search-input"
            aria-label="搜索素材"
            placeholder="搜索名称、标签、提示词，或 ext:png"
            title="输入词语搜索名称、标签、提示词、描述；以 - 开头的词表示排除。也可输入 tag:名称、ext:png、source:generated 精确筛选。"
            value={searchText}
            onChange={(e) => typeSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') applySearch(searchText);
              if (e.key === 'Escape' && searchText) {
                e.preventDefault();
                e.stopPropagation();
                clearSearch();
              }
            }}
          />
          <div className="toolbar-spacer" />
          <button data-testid="open-prompted" onClick={() => setPromptsFor({ kind: 'prompted', ids: [], assets: [] })}>
            反推与标注
          </button>
          <button data-testid="open-catalog" onClick={() => setCatalogOpen(true)}>
            素材目录
          </button>
          <button onClick={() => setAsk({ kind: 'presets' })}>预设</button>
          <button data-testid="import-files" onClick={() => imports.importByDialog(false)} disabled={importClosed}>
            导入文件
          </button>
          <button data-testid="import-folder" onClick={() => imports.importByDialog(true)} disabled={importClosed}>
            导入文件夹
          </button>
        </div>

        <div className="scope-bar">
          <h2 data-testid="scope-title" title={scopeTitle(scope)}>
            {scopeTitle(scope)}
          </h2>
          <span className="muted scope-count" data-testid="shown-count">
            {list.assets.length}
            {list.done ? '' : '+'} 项
          </span>
          <button
            className={uncaptioned ? 'toggle active' : 'toggle'}
            aria-pressed={uncaptioned}
            data-testid="filter-uncaptioned"
            title="只看还没有反推描述的图片"
            onClick={() => setUncaptioned((u) => !u)}
          >
            未反推
          </button>
          {scope.kind === 'search' && list.assets.length >= 2000 && (
            <span className="muted scope-note">只显示前 2000 个结果</span>
          )}
          {work.label && (
            <span className="work" data-testid="work-indicator">
              <span className="spinner" /> {work.label}
            </span>
          )}
          <div className="toolbar-spacer" />
          {/* Always here, so it can be found; a profile belongs to one folder. */}
          <button
            data-testid="open-visual-profile"
            title={
              scope.kind === 'folder' ? `「${scope.name}」的视觉设定` : '视觉设定按文件夹保存：先在左侧选择一个文件夹'
            }
            onClick={() =>
              scope.kind === 'folder'
                ? setProfileFolder({ id: scope.id, name: scope.name })
                : notify('视觉设定按文件夹保存：先在左侧选择一个文件夹，再点「视觉设定」')
            }
          >
            视觉设定
          </button>
          <label className="thumb-size" title="缩略图大小（也可按住 Ctrl 滚动滚轮）">
            <span>大小</span>
            <input
              type="range"
              data-testid="thumb-size"
              aria-label="缩略图大小"
              min={THUMB_MIN}
              max={THUMB_MAX}
              step={8}
              value={prefs.thumbSize}
              onChange={(e) => prefs.setThumbSize(Number(e.target.value))}
            />
          </label>
          <button
            className={prefs.fit === 'contain' ? 'toggle active' : 'toggle'}
            data-testid="thumb-fit"
            aria-pressed={prefs.fit === 'contain'}
            title="显示完整图片，而不是裁成方形"
            onClick={() => prefs.setFit(prefs.fit === 'contain' ? 'cover' : 'contain')}
          >
            完整显示
          </button>
        </div>

        {imports.progress && <ImportProgressBar progress={imports.progress} onCancel={imports.cancel} />}
        {imports.result && <ImportReport result={imports.result} onDismiss={imports.dismissResult} />}

        {selection.ids.size > 0 ? (
          <SelectionBar
            count={selection.ids.size}
            collections={side.collections}
            folders={side.folders.filter((f) => folderKind(f) === 'folder')}
            onClear={sel.clearSelection}
            onSelectAll={sel.selectAll}
            onTag={() => setAsk({ kind: 'tagSelection' })}
            onAddToCollection={(id) => {
              const c = side.collections.find((x) => x.id === id);
              if (c) void actions.addToCollection(selectedAssets, c);
            }}
            projects={projects}
            onAddToProject={(id) => {
              const p = projects.find((x) => x.id === id);
              if (p) void actions.addToProject(selectedAssets, p);
            }}
            onAddToCanvas={(id) => {
              const p = projects.find((x) => x.id === id);
              // The canvas opens on the first of the new cards.
              if (p) void actions.addToCanvas(selectedAssets, p).then((at) => at && props.onShowCard?.(at));
            }}
            onMove={(id) => {
              const f = side.folders.find((x) => x.id === id);
              if (f) void actions.moveToFolder(selectedAssets, f);
            }}
            onExport={() => actions.exportZip(selectedAssets)}
            onDelete={() => setAsk({ kind: 'delete', assets: selectedAssets })}
            onPrompts={() =>
              setPromptsFor({
                kind: 'prompts',
                ids: [...selection.ids],
                assets: inSelectionOrder(selection.ids, list.assets),
              })
            }
            onPack={() =>
              setPromptsFor({
                kind: 'pack',
                ids: [...selection.ids],
                assets: inSelectionOrder(selection.ids, list.assets),
              })
            }
            onDescribe={() =>
              describeQueue.add(
                selectedAssets.map((a) => a.id),
                describeDefaults.get(),
              )
            }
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
        {libraryEmpty && (
          <div className="empty" data-testid="empty-library">
            <h3>素材库还是空的</h3>
            <p>导入文件或文件夹，或直接把图片拖到这里，也可以粘贴剪贴板里的图片。</p>
            <div className="empty-actions">
              <button className="primary" onClick={() => imports.importByDialog(false)} disabled={importClosed}>
                导入文件
              </button>
              <button onClick={() => imports.importByDialog(true)} disabled={importClosed}>
                导入文件夹
              </button>
            </div>
          </div>
        )}
        {empty && !libraryEmpty && <EmptyScope scope={scope} searched={searched} onClearSearch={clearSearch} />}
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

      {promptsFor?.kind === 'prompts' && (
        <SelectionPrompts
          assets={promptsFor.assets}
          onClose={() => {
            setPromptsFor(null);
            bump();
          }}
        />
      )}
      {promptsFor?.kind === 'prompted' && <PromptedView onClose={() => setPromptsFor(null)} />}
      {promptsFor?.kind === 'pack' && (
        <PackDialog
          assetIds={promptsFor.ids}
          assets={promptsFor.assets}
          projects={projects}
          onOpenProject={(projectId) => {
            setPromptsFor(null);
            // The canvas opens without a card to centre on; the pack's card is placed in view.
            props.onShowCard?.({ projectId, nodeId: '', threadId: null });
          }}
          onClose={() => setPromptsFor(null)}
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
      {catalogOpen && <CatalogBrowser onClose={() => setCatalogOpen(false)} />}
      {profileFolder && <VisualProfilePanel folder={profileFolder} onClose={() => setProfileFolder(null)} />}
    </div>
  );
}
