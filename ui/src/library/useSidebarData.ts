import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { countAssets, listCollections, listFolders, listLibraryView, listTags, paletteOverview } from '../ipc/commands';
import type { FolderRecord } from '../ipc/types';
import { folderKind } from './folderKind';
import type { SidebarData } from './Sidebar';

const NOTHING_YET: SidebarData = { total: null, folders: [], collections: [], tags: [], palette: [], counts: {} };

/** How many assets each plain folder and collection holds; one that cannot be read shows none. */
async function readCounts(folders: FolderRecord[], collections: FolderRecord[]): Promise<Record<string, number>> {
  const counted = [
    ...folders
      .filter((f) => folderKind(f) === 'folder' && f.id !== 'root')
      .map((f) => ({ id: f.id, filter: { folderId: f.id } })),
    ...collections.map((c) => ({ id: c.id, filter: { collectionId: c.id } })),
  ];
  const read = await Promise.all(
    counted.map(({ id, filter }) =>
      listLibraryView(filter).then(
        (view) => [id, view.assets.length] as const,
        () => null,
      ),
    ),
  );
  return Object.fromEntries(read.filter((r) => r !== null));
}

/** Every read at once; a failed one is reported and gives null, so the sidebar keeps what it had. */
async function readSidebar() {
  const fail = (what: string) => (e: unknown) => {
    reportError(what, e);
    return null;
  };
  const [total, folders, collections, manual, auto, palette] = await Promise.all([
    countAssets().catch(fail('读取素材数量失败')),
    listFolders().catch(fail('读取文件夹失败')),
    listCollections().catch(fail('读取收藏集失败')),
    listTags('manual').catch(fail('读取标签失败')),
    listTags('auto').catch(() => null),
    paletteOverview().catch(fail('读取颜色失败')),
  ]);
  const counts = await readCounts(folders ?? [], collections ?? []);
  return {
    total,
    folders,
    collections,
    tags: manual || auto ? [...(manual ?? []), ...(auto ?? [])] : null,
    palette,
    counts,
  };
}

/** What the sidebar lists, read again whenever `version` changes. */
export function useSidebarData(version: number): SidebarData {
  const [side, setSide] = useState<SidebarData>(NOTHING_YET);
  useEffect(() => {
    // Reads overlap during an import: only the latest one is shown.
    let live = true;
    void readSidebar().then((read) => {
      if (!live) return;
      setSide((prev) => ({
        total: read.total ?? prev.total,
        folders: read.folders ?? prev.folders,
        collections: read.collections ?? prev.collections,
        tags: read.tags ?? prev.tags,
        palette: read.palette ?? prev.palette,
        counts: { ...prev.counts, ...read.counts },
      }));
    });
    return () => {
      live = false;
    };
  }, [version]);
  return side;
}
