// Example pictures of a label. Library and project examples are assets: the picked files are
// registered as outside references first (in turn; the first refusal ends it). A folder's
// examples are the pictures of its record, found by their full path.
import type { FolderRecordView } from '../ipc/types';
import { errorText } from '../ipc/transport';

/** The full path of a record picture, as `folder_classification_images` writes it. */
export function picturePath(root: string, relative: string): string {
  return root.endsWith('/') ? root + relative : `${root}/${relative}`;
}

/**
 * The record picture ids of `paths`, in their order; paths the record does not hold are left
 * out (the back end refuses an empty list with its own text).
 */
export function pictureIdsFor(view: FolderRecordView, paths: string[]): string[] {
  const byPath = new Map(view.record.pictures.map((p) => [picturePath(view.root, p.path), p.id]));
  const ids: string[] = [];
  for (const path of paths) {
    const id = byPath.get(path);
    if (id !== undefined && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

/** Registers each path in turn; the asset ids, or the first refusal's text. */
export async function registerInTurn(
  paths: string[],
  index: (path: string) => Promise<{ id: string }>,
): Promise<{ ids: string[] } | { error: string; path: string }> {
  const ids: string[] = [];
  for (const path of paths) {
    try {
      ids.push((await index(path)).id);
    } catch (e) {
      return { error: errorText(e), path };
    }
  }
  return { ids };
}
