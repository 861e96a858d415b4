// The menu a card or group opens, the other floating menus of the surface, and what a picture
// card's menu starts there: taking the picture out of the project, marking it up.
import { useCallback, useState } from 'react';
import { notify, reportError } from '../common/notices';
import { deleteAssetWithMode, setCanvasAssetLibraryVisibility } from '../ipc/commands';
import { isVideo } from '../common/mediaKind';
import type { Asset, CanvasGroup, DeleteMode } from '../ipc/types';
import type { MenuItem } from './menus';
import type { CardEdits } from './useCardEdits';
import type { CanvasRecords } from './useCanvasRecords';

export interface OpenMenu {
  at: { x: number; y: number };
  items: MenuItem[];
  testId: string;
}

export function useCardMenu(
  records: Pick<CanvasRecords, 'projectId' | 'snapRef' | 'reload'>,
  edits: Pick<CardEdits, 'bringToFront' | 'sendLayout' | 'remove'>,
  groupMenu: (g: CanvasGroup) => MenuItem[],
  assets: Map<string, Asset>,
  libraryChanged: () => void,
) {
  const { projectId, snapRef, reload } = records;
  const { bringToFront, sendLayout, remove } = edits;
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [removing, setRemoving] = useState<Asset | null>(null);
  const [annotating, setAnnotating] = useState<Asset | null>(null);

  const cardMenu = useCallback(
    (id: string, at: { x: number; y: number }) => {
      const s = snapRef.current;
      const g = s.groups.find((x) => x.id === id);
      if (g) {
        setMenu({ at, testId: 'group-menu', items: groupMenu(g) });
        return;
      }
      const n = s.nodes.find((x) => x.id === id);
      if (!n) return;
      const items: MenuItem[] = [
        { label: '置于顶层', run: () => bringToFront(n) },
        {
          label: n.positionLocked ? '解锁位置' : '锁定位置',
          run: () => sendLayout({ ...n, positionLocked: !n.positionLocked }),
        },
      ];
      if (n.kind === 'asset' && n.assetId) {
        const assetId = n.assetId;
        const hidden = assets.get(assetId)?.library_hidden ?? false;
        items.push({
          label: hidden ? '在素材库中显示' : '在素材库中隐藏',
          run: () =>
            void setCanvasAssetLibraryVisibility(projectId, assetId, hidden).then(libraryChanged, (e) =>
              reportError('更改素材库显示失败', e),
            ),
        });
        const asset = assets.get(assetId);
        if (asset && !isVideo(asset)) items.push({ label: '标注…', run: () => setAnnotating(asset) });
        if (asset) items.push({ label: '从项目移除图片…', danger: true, run: () => setRemoving(asset) });
      }
      items.push({ label: '从画布移除', danger: true, run: () => void remove(n) });
      setMenu({ at, items, testId: 'card-menu' });
    },
    [assets, bringToFront, groupMenu, libraryChanged, projectId, remove, sendLayout, snapRef],
  );

  /** The picture being removed leaves the project, kept in the library or not as `mode` says. */
  const removeAsset = (mode: DeleteMode) => {
    const asset = removing;
    if (!asset) return;
    setRemoving(null);
    deleteAssetWithMode(asset.id, mode, projectId).then(
      (r) => {
        notify(
          r.failed_moves.length > 0
            ? `未能放回原位置：${r.failed_moves.join('、')}`
            : mode === 'keep'
              ? '图片已移出项目，仍保留在素材库'
              : '图片已移出素材库',
        );
        libraryChanged();
        reload();
      },
      (e) => reportError('移除图片失败', e),
    );
  };

  return {
    menu,
    showMenu: setMenu,
    closeMenu: () => setMenu(null),
    cardMenu,
    removing,
    cancelRemoving: () => setRemoving(null),
    removeAsset,
    annotating,
    stopAnnotating: () => setAnnotating(null),
  };
}
