// 本机文件: folders anywhere on the disk, their pictures and videos used in place. The whole
// folder is listed at once and drawn as it scrolls; the menu registers the chosen files as
// outside references first, so that its actions work on assets.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { externalFilesPreview, fileColors, fileWorkspacePlace, fileWorkspaceStatus } from '../ipc/commands';
import { FileGrid, previewKey } from './FileGrid';
import { FileViewer } from './FileViewer';
import { moveCursor } from './gridKeys';
import { PreviewLoader } from './previewLoader';
import { ColorQueue, narrowByColor } from './colors/colorQueue';
import { ColorFilter, useColorAnswers } from './colors/TileColors';
import { ReferencesPanel } from './ReferencesPanel';
import { RestoreDialog } from './RestoreDialog';
import { FileMenu } from './FileMenu';
import { DeleteFilesDialog, RenameFileDialog } from './FileDialogs';
import { useFileActions } from './useFileActions';
import { useFileSelection } from './useFileSelection';
import { useFolderLabels } from './useFolderLabels';
import { useFolderListing } from './useFolderListing';
import './files.css';
import { ErrorText } from '../common/ErrorText';

export { GLOBAL_VIEW_POLL_MS } from './useFolderLabels';

/** The folders kept as places to go, from the file workspace's settings. */
function usePlaces() {
  const [places, setPlaces] = useState<string[]>([]);
  const loadPlaces = useCallback(() => {
    fileWorkspaceStatus().then(
      (s) => setPlaces(s.config.places),
      () => setPlaces([]),
    );
  }, []);
  useEffect(loadPlaces, [loadPlaces]);
  return { places, setPlaces };
}

export function FileBrowser(props: {
  projectId?: string | null;
  startPath?: string | null;
  initialTab?: 'files' | 'references';
}) {
  const [tab, setTab] = useState<'files' | 'references'>(props.initialTab ?? 'files');
  const grid = useRef<HTMLDivElement>(null);
  const focusGrid = useCallback(() => grid.current?.querySelector<HTMLElement>('.file-grid')?.focus(), []);
  const selection = useFileSelection(focusGrid);
  const { selected, cursor, setCursor } = selection;
  const { reply, error, path, setPath, load } = useFolderListing(props.startPath ?? null, selection.reset);
  const [viewing, setViewing] = useState<number | null>(null);
  const { places, setPlaces } = usePlaces();
  const [refusal, setRefusal] = useState<string | null>(null);
  const [loader] = useState(() => new PreviewLoader((p) => externalFilesPreview({ path: p })));
  const [colors] = useState(() => new ColorQueue((p) => fileColors({ path: p })));
  const [colorFilter, setColorFilter] = useState<string | null>(null);
  const colorAnswers = useColorAnswers(colors);
  const actions = useFileActions({
    reload: (keep) => load(reply?.path ?? null, keep),
    setPlaces,
    setRefusal,
  });
  const { menu, setMenu, dialog, setDialog, openMenu, act, rename, remove } = actions;

  const entries = useMemo(
    () => narrowByColor(reply?.entries ?? [], colorFilter, (e) => colors.known(previewKey(e))),
    // A new colour answer may change what the filter leaves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [reply, colorFilter, colorAnswers],
  );
  const files = useMemo(() => entries.filter((e) => !e.directory), [entries]);
  const { tagsByPath, shownLabels } = useFolderLabels(files, tab === 'files');

  const go = (to: string | null) => {
    if (to === null) return;
    setMenu(null);
    setPath(to);
  };

  const open = (i: number) => {
    const e = entries[i];
    if (!e) return;
    if (e.directory) go(e.path);
    else setViewing(files.indexOf(e));
  };

  const chosenFiles = () => files.filter((f) => selected.has(f.path));

  const onMenu = (i: number, ev: MouseEvent) => {
    ev.preventDefault();
    const e = entries[i];
    if (e.directory) {
      void openMenu(ev.clientX, ev.clientY, [], e.path);
      return;
    }
    let picked = chosenFiles();
    if (!selected.has(e.path)) {
      selection.only(e, i);
      picked = [e];
    }
    void openMenu(ev.clientX, ev.clientY, picked, reply?.path ?? '');
  };

  const onKey = (e: KeyboardEvent, columns: number) => {
    if (e.key === 'Backspace') {
      e.preventDefault();
      go(reply?.parent ?? null);
      return;
    }
    if (e.key === 'Enter') {
      e.preventDefault();
      if (cursor >= 0) open(cursor);
      return;
    }
    if ((e.key === 'F2' || e.key === 'Delete') && cursor >= 0) {
      e.preventDefault();
      const picked = selected.size ? chosenFiles() : entries[cursor]?.directory ? [] : [entries[cursor]];
      if (picked.length) actions.onFileKey(e.key, picked);
      return;
    }
    const next = moveCursor(e.key, cursor, entries.length, columns);
    if (next === null) return;
    e.preventDefault();
    selection.moveTo(entries, next);
  };

  return (
    <div className="files" data-testid="file-browser" ref={grid}>
      <div className="files-bar">
        {props.projectId && (
          <div className="segmented">
            <button className={tab === 'files' ? 'active' : ''} onClick={() => setTab('files')}>
              文件
            </button>
            <button
              className={tab === 'references' ? 'active' : ''}
              onClick={() => setTab('references')}
              data-testid="references-tab"
            >
              外部引用
            </button>
          </div>
        )}
        {tab === 'files' && (
          <>
            <button
              onClick={() => go(reply?.parent ?? null)}
              disabled={!reply?.parent}
              data-testid="files-up"
              title="上一级（Backspace）"
            >
              ↑ 上一级
            </button>
            <span className="files-path" data-testid="files-path" title={reply?.path}>
              {reply?.path ?? '…'}
            </span>
            <span className="muted small">{reply ? `${reply.total} 项` : ''}</span>
            <button onClick={() => void load(reply?.path ?? path)}>刷新</button>
            <button
              disabled={!reply}
              data-testid="files-add-place"
              onClick={() =>
                reply &&
                fileWorkspacePlace({ path: reply.path, added: true }).then(
                  (cfg) => {
                    setPlaces(cfg.places);
                    notify('已加为常用目录');
                  },
                  (e) => reportError('加为常用目录失败', e),
                )
              }
            >
              加为常用目录
            </button>
          </>
        )}
      </div>
      {tab === 'files' && places.length > 0 && (
        <div className="files-places" data-testid="files-places">
          <span className="muted small">常用目录</span>
          {places.map((p) => (
            <button key={p} className="chip" onClick={() => go(p)} title={p}>
              {p.split(/[\\/]/).filter(Boolean).pop() ?? p}
            </button>
          ))}
        </div>
      )}
      {refusal && (
        <div className="error-box" data-testid="files-refusal">
          {refusal}
          {props.projectId && (
            <button
              onClick={() => {
                setTab('references');
                setRefusal(null);
              }}
            >
              打开外部引用
            </button>
          )}
          <button className="icon-button" aria-label="关闭" onClick={() => setRefusal(null)}>
            ×
          </button>
        </div>
      )}
      {tab === 'references' && props.projectId ? (
        <ReferencesPanel projectId={props.projectId} />
      ) : error ? (
        <div className="error-box" data-testid="files-error">
          <ErrorText text={error} />
        </div>
      ) : (
        <div
          className="files-body"
          onContextMenu={(e) => {
            if (e.target === e.currentTarget || (e.target as HTMLElement).classList.contains('file-grid')) {
              e.preventDefault();
              if (reply) void openMenu(e.clientX, e.clientY, [], reply.path);
            }
          }}
        >
          {shownLabels.length > 0 && (
            <div className="files-labels" data-testid="files-labels">
              {shownLabels.map((l) => (
                <span key={l.id} className="chip">
                  {l.name} {l.count}
                </span>
              ))}
            </div>
          )}
          <ColorFilter value={colorFilter} onChange={setColorFilter} />
          {reply && entries.length === 0 && <p className="muted files-empty">此文件夹中没有图片、视频或子文件夹。</p>}
          <FileGrid
            entries={entries}
            loader={loader}
            colors={colors}
            tags={tagsByPath}
            selected={selected}
            cursor={cursor}
            onCursor={setCursor}
            onClick={(i, ev) => selection.click(entries, i, ev)}
            onOpen={open}
            onMenu={onMenu}
            onKey={onKey}
          />
        </div>
      )}
      {menu && <FileMenu menu={menu} onClose={() => setMenu(null)} act={(what) => void act(what)} />}
      {viewing !== null && files[viewing] && (
        <FileViewer
          file={files[viewing]}
          onStep={(d) => setViewing((v) => (v === null ? v : Math.min(files.length - 1, Math.max(0, v + d))))}
          onClose={() => setViewing(null)}
        />
      )}
      {dialog?.kind === 'rename' && (
        <RenameFileDialog dialog={dialog} setDialog={setDialog} rename={() => void rename()} />
      )}
      {dialog?.kind === 'delete' && (
        <DeleteFilesDialog dialog={dialog} setDialog={setDialog} remove={() => void remove()} />
      )}
      {dialog?.kind === 'restore' && (
        <RestoreDialog initialRoot={dialog.root} onClose={() => setDialog(null)} onOpenFolder={go} />
      )}
    </div>
  );
}
