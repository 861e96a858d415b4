// Which assets have a stored layer workspace: read once, then kept up to date by the editor's saves
// and exports (the back end sends no event for them).
import { useEffect } from 'react';
import { Store, useStore } from '../common/store';
import { layerWorkspaceAssetIds } from '../ipc/commands';
import './layers.css';

export const layerAssetIds = new Store<ReadonlySet<string>>(new Set());
let asked = false;

export function markLayerAsset(id: string): void {
  if (!layerAssetIds.get().has(id)) layerAssetIds.set((s) => new Set([...s, id]));
}

export function useLayerAssetIds(): ReadonlySet<string> {
  useEffect(() => {
    if (asked) return;
    asked = true;
    layerWorkspaceAssetIds().then(
      (ids) => layerAssetIds.set((s) => new Set([...s, ...(Array.isArray(ids) ? ids : [])])),
      () => {
        asked = false;
      },
    );
  }, []);
  return useStore(layerAssetIds);
}
