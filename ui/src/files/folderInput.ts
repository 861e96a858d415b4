// What the file browser's grid does on a double click, a right click and the keys: open a folder
// or a file, open the menu on the chosen files, move the cursor, rename or delete.
import type { KeyboardEvent, MouseEvent } from 'react';
import type { BrowseReply, FolderEntry } from '../ipc/types';
import { moveCursor } from './gridKeys';
import type { useFileActions } from './useFileActions';
import type { useFileSelection } from './useFileSelection';

export function folderInput(opts: {
  reply: BrowseReply | null;
  entries: FolderEntry[];
  files: FolderEntry[];
  selection: ReturnType<typeof useFileSelection>;
  actions: Pick<ReturnType<typeof useFileActions>, 'openMenu' | 'onFileKey'>;
  go: (to: string | null) => void;
  view: (file: number) => void;
}) {
  const { reply, entries, files, selection, actions, go } = opts;
  const { selected, cursor } = selection;

  const open = (i: number) => {
    const e = entries[i];
    if (!e) return;
    if (e.directory) go(e.path);
    else opts.view(files.indexOf(e));
  };

  const chosenFiles = () => files.filter((f) => selected.has(f.path));

  const onMenu = (i: number, ev: MouseEvent) => {
    ev.preventDefault();
    const e = entries[i];
    if (e.directory) {
      void actions.openMenu(ev.clientX, ev.clientY, [], e.path);
      return;
    }
    let picked = chosenFiles();
    if (!selected.has(e.path)) {
      selection.only(e, i);
      picked = [e];
    }
    void actions.openMenu(ev.clientX, ev.clientY, picked, reply?.path ?? '');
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

  return { open, onMenu, onKey };
}
