// The folder the file browser shows: read whole when it is opened, again on 刷新 and whenever the
// library changes (a rename, a delete or a copy may change it).
import { useCallback, useEffect, useState } from 'react';
import { externalFilesBrowse, onAssetsChanged } from '../ipc/commands';
import type { BrowseReply } from '../ipc/types';
import { errorText } from '../ipc/transport';

/** `onNewFolder` runs when a reply shows another folder (or the same one anew), never on a
 * re-read that keeps the selection. */
export function useFolderListing(startPath: string | null, onNewFolder: () => void) {
  const [reply, setReply] = useState<BrowseReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [path, setPath] = useState<string | null>(startPath);

  const shownReply = useCallback(
    (r: BrowseReply, keep: boolean) => {
      setReply(r);
      setError(null);
      if (!keep) onNewFolder();
    },
    [onNewFolder],
  );
  const load = useCallback(
    (at: string | null, keep = false) =>
      externalFilesBrowse({ path: at, all: true }).then(
        (r) => shownReply(r, keep),
        (e: unknown) => setError(errorText(e)),
      ),
    [shownReply],
  );

  useEffect(() => {
    let live = true;
    externalFilesBrowse({ path, all: true }).then(
      (r) => live && shownReply(r, false),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [path, shownReply]);

  // A change in the library (a rename, a delete, a copy) may change this folder.
  const shownPath = reply?.path ?? null;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void onAssetsChanged(() => void load(shownPath, true)).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, [load, shownPath]);

  return { reply, error, path, setPath, load };
}
