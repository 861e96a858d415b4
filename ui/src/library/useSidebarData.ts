import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { countAssets, listCollections, listFolders, listTags, paletteOverview } from '../ipc/commands';
import type { SidebarData } from './Sidebar';

const NOTHING_YET: SidebarData = { total: null, folders: [], collections: [], tags: [], palette: [] };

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
  return { total, folders, collections, tags: manual || auto ? [...(manual ?? []), ...(auto ?? [])] : null, palette };
}

/** What the sidebar lists, read again whenever `version` changes. */
export function useSidebarData(version: number): SidebarData {
  const [side, setSide] = useState<SidebarData>(NOTHING_YET);
  useEffect(() => {
    void readSidebar().then((read) =>
      setSide((prev) => ({
        total: read.total ?? prev.total,
        folders: read.folders ?? prev.folders,
        collections: read.collections ?? prev.collections,
        tags: read.tags ?? prev.tags,
        palette: read.palette ?? prev.palette,
      })),
    );
  }, [version]);
  return side;
}
