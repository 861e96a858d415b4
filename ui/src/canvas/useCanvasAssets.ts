// Library records of the pictures on the canvas, for thumbnails and names; read again when the
// library changes, here or anywhere else.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { reportError } from '../common/notices';
import { getAssetsByIds, onAssetsChanged } from '../ipc/commands';
import type { Asset, CanvasNode } from '../ipc/types';
import { workflowAssetIds } from '../workflow/board';
import type { WorkflowDoc } from '../workflow/workflowDoc';
import { assetIdsOf } from './model';

export function useCanvasAssets(nodes: CanvasNode[], workflow: WorkflowDoc | null) {
  const [assets, setAssets] = useState<Map<string, Asset>>(new Map());
  const [libraryVersion, setLibraryVersion] = useState(0);
  const libraryChanged = useCallback(() => setLibraryVersion((v) => v + 1), []);

  const assetIds = useMemo(
    () => [...new Set([...assetIdsOf(nodes), ...(workflow ? workflowAssetIds(workflow) : [])])].sort().join('\n'),
    [nodes, workflow],
  );
  useEffect(() => {
    const ids = assetIds ? assetIds.split('\n') : [];
    if (ids.length === 0) return;
    let live = true;
    getAssetsByIds(ids).then(
      (list) => live && setAssets(new Map(list.map((a) => [a.id, a]))),
      (e) => reportError('读取素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [assetIds, libraryVersion]);
  useEffect(() => {
    const listening = onAssetsChanged(libraryChanged);
    return () => {
      listening.then((off) => off()).catch(() => {});
    };
  }, [libraryChanged]);

  return { assets, libraryVersion, libraryChanged };
}
