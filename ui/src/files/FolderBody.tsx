// The folder's contents: the labels found in it, the colour filter and its tiles, with the menu
// of the folder itself on its empty space.
import type { KeyboardEvent, MouseEvent } from 'react';
import type { BrowseReply, FolderEntry } from '../ipc/types';
import type { ColorQueue } from './colors/colorQueue';
import { ColorFilter } from './colors/TileColors';
import { FileGrid } from './FileGrid';
import type { PreviewLoader } from './previewLoader';
import type { useFileSelection } from './useFileSelection';
import type { useFolderLabels } from './useFolderLabels';

export function FolderBody(props: {
  reply: BrowseReply | null;
  entries: FolderEntry[];
  labels: ReturnType<typeof useFolderLabels>;
  colorFilter: string | null;
  setColorFilter: (bucket: string | null) => void;
  loader: PreviewLoader;
  colors: ColorQueue;
  selection: ReturnType<typeof useFileSelection>;
  onFolderMenu: (x: number, y: number, folder: string) => void;
  onOpen: (i: number) => void;
  onMenu: (i: number, e: MouseEvent) => void;
  onKey: (e: KeyboardEvent, columns: number) => void;
}) {
  const { reply, entries, selection } = props;
  const { tagsByPath, shownLabels } = props.labels;
  return (
    <div
      className="files-body"
      onContextMenu={(e) => {
        if (e.target === e.currentTarget || (e.target as HTMLElement).classList.contains('file-grid')) {
          e.preventDefault();
          if (reply) props.onFolderMenu(e.clientX, e.clientY, reply.path);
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
      <ColorFilter value={props.colorFilter} onChange={props.setColorFilter} />
      {reply && entries.length === 0 && <p className="muted files-empty">此文件夹中没有图片、视频或子文件夹。</p>}
      <FileGrid
        entries={entries}
        loader={props.loader}
        colors={props.colors}
        tags={tagsByPath}
        selected={selection.selected}
        cursor={selection.cursor}
        onCursor={selection.setCursor}
        onClick={(i, ev) => selection.click(entries, i, ev)}
        onOpen={props.onOpen}
        onMenu={props.onMenu}
        onKey={props.onKey}
      />
    </div>
  );
}
