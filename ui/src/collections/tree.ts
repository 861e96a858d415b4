// Collections as a tree: each under its parent, by name, with how deep it lies. A parent that is
// missing (or a loop in stored links) puts the collection at the top rather than losing it.
import type { FolderRecord } from '../ipc/types';

export interface TreeRow {
  collection: FolderRecord;
  depth: number;
}

export function treeRows(collections: FolderRecord[]): TreeRow[] {
  const ids = new Set(collections.map((c) => c.id));
  const children = new Map<string | null, FolderRecord[]>();
  for (const c of collections) {
    const parent = c.parent_id !== null && ids.has(c.parent_id) && c.parent_id !== c.id ? c.parent_id : null;
    children.set(parent, [...(children.get(parent) ?? []), c]);
  }
  const out: TreeRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    const list = (children.get(parent) ?? []).slice().sort((a, b) => a.name.localeCompare(b.name, 'zh'));
    for (const c of list) {
      if (seen.has(c.id)) continue;
      seen.add(c.id);
      out.push({ collection: c, depth });
      walk(c.id, depth + 1);
    }
  };
  walk(null, 0);
  // Members of a stored loop are reached from nowhere: shown at the top.
  for (const c of collections)
    if (!seen.has(c.id)) {
      seen.add(c.id);
      out.push({ collection: c, depth: 0 });
      walk(c.id, 1);
    }
  return out;
}

export const COLLECTION_DRAG_TYPE = 'application/x-quorvelle-collection';
