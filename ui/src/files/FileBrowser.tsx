// 本机文件: folders anywhere on the disk, their pictures and videos used in place. The whole
// folder is listed at once and drawn as it scrolls; the menu registers the chosen files as
// outside references first, so that its actions work on assets.
import { useCallback, useMemo, useRef, useState } from 'react';
import { externalFilesPreview, fileColors } from '../ipc/commands';
import { previewKey } from './FileGrid';
import { FileViewer } from './FileViewer';
import { PreviewLoader } from './previewLoader';
import { ColorQueue, narrowByColor } from './colors/colorQueue';
import { useColorAnswers } from './colors/TileColors';
import { ReferencesPanel } from './ReferencesPanel';
import { RestoreDialog } from './RestoreDialog';
import { FileMenu } from './FileMenu';
import { DeleteFilesDialog, RenameFileDialog } from './FileDialogs';
import { FilePlaces, FilesBar, FilesRefusal, type FilesTab } from './FilesBar';
import { FolderBody } from './FolderBody';
import { folderInput } from './folderInput';
import { useFileActions } from './useFileActions';
import { useFileSelection } from './useFileSelection';
import { useFolderLabels } from './useFolderLabels';
import { useFolderListing } from './useFolderListing';
import { usePlaces } from './usePlaces';
import './files.css';
import { ErrorText } from '../common/ErrorText';

export { GLOBAL_VIEW_POLL_MS } from './useFolderLabels';

export function FileBrowser(props: {
  projectId?: string | null;
  startPath?: string | null;
  initialTab?: 'files' | 'references';
}) {
  const [tab, setTab] = useState<FilesTab>(props.initialTab ?? 'files');
  const grid = useRef<HTMLDivElement>(null);
  const focusGrid = useCallback(() => grid.current?.querySelector<HTMLElement>('.file-grid')?.focus(), []);
  const selection = useFileSelection(focusGrid);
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
  const labels = useFolderLabels(files, tab === 'files');

  const go = (to: string | null) => {
    if (to === null) return;
    setMenu(null);
    setPath(to);
  };
  const { open, onMenu, onKey } = folderInput({ reply, entries, files, selection, actions, go, view: setViewing });

  return (
    <div className="files" data-testid="file-browser" ref={grid}>
      <FilesBar
        projectId={props.projectId}
        tab={tab}
        setTab={setTab}
        reply={reply}
        go={go}
        refresh={() => void load(reply?.path ?? path)}
        setPlaces={setPlaces}
      />
      {tab === 'files' && <FilePlaces places={places} go={go} />}
      {refusal && (
        <FilesRefusal
          refusal={refusal}
          onReferences={
            props.projectId
              ? () => {
                  setTab('references');
                  setRefusal(null);
                }
              : null
          }
          onClose={() => setRefusal(null)}
        />
      )}
      {tab === 'references' && props.projectId ? (
        <ReferencesPanel projectId={props.projectId} />
      ) : error ? (
        <div className="error-box" data-testid="files-error">
          <ErrorText text={error} />
        </div>
      ) : (
        <FolderBody
          reply={reply}
          entries={entries}
          labels={labels}
          colorFilter={colorFilter}
          setColorFilter={setColorFilter}
          loader={loader}
          colors={colors}
          selection={selection}
          onFolderMenu={(x, y, folder) => void openMenu(x, y, [], folder)}
          onOpen={open}
          onMenu={onMenu}
          onKey={onKey}
        />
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
