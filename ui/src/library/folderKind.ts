import type { FolderKind, FolderRecord } from '../ipc/types';

/** A folder's kind. Rows carried over from other versions may have none: those are plain folders. */
export const folderKind = (f: Pick<FolderRecord, 'kind'>): FolderKind => f.kind ?? 'folder';
