// What the page does to several assets at once: each asset's failure is reported on its own and
// the rest go on; the library is read again afterwards.
import { useCallback } from 'react';
import { notify, reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { referenceCard, topZ } from '../cards/layout';
import {
  addAssetsToProject,
  addAssetToCollection,
  canvasGet,
  deleteAssetWithMode,
  exportAssetsZip,
  listAssetTags,
  moveAssetsToFolder,
  nodeCreate,
  saveDialog,
  setAssetTags,
} from '../ipc/commands';
import type { Asset, CanvasLocation, DeleteMode, FolderRecord } from '../ipc/types';
import { placeBlock } from './canvasPlace';
import { splitTagInput } from './query';
import { withManualTags } from './tags';
import type { Work } from './useWork';

/** A place assets can be put in: a project, by id and name. */
export interface Place {
  id: string;
  name: string;
}

export function useAssetActions(runWork: Work['runWork'], bump: () => void) {
  const exportZip = useCallback(
    async (assets: Asset[]) => {
      const ids = assets.map((a) => a.id);
      if (ids.length === 0) return;
      try {
        const path = await saveDialog({
          title: '导出为 ZIP',
          defaultPath: 'Quorvelle 素材.zip',
          filters: [{ name: 'ZIP 压缩包', extensions: ['zip'] }],
        });
        if (!path) return;
        const n = await runWork('正在导出…', () => exportAssetsZip(ids, path));
        notify(`已导出 ${n ?? 0} 个文件`);
      } catch (e) {
        reportError('导出失败', e);
      }
    },
    [runWork],
  );

  const remove = useCallback(
    async (assets: Asset[], mode: DeleteMode) => {
      let removed = 0;
      const failedMoves: string[] = [];
      await runWork('正在删除…', async () => {
        for (const a of assets) {
          try {
            const report = await deleteAssetWithMode(a.id, mode, null);
            removed += report.deleted_assets;
            failedMoves.push(...report.failed_moves);
          } catch (e) {
            reportError(`删除「${a.name}」失败`, e);
          }
        }
      });
      if (failedMoves.length) notify(`以下文件未能放回原位置：${failedMoves.join('、')}`, 'error');
      if (removed) notify(`已删除 ${removed} 个素材`);
      bump();
    },
    [runWork, bump],
  );

  /** Adds the tags typed as `text` (comma-separated) to each asset's manual tags. */
  const addTags = useCallback(
    async (assets: Asset[], text: string) => {
      const names = splitTagInput(text);
      if (names.length === 0) return;
      await runWork('正在添加标签…', async () => {
        for (const a of assets) {
          try {
            await setAssetTags(a.id, withManualTags(await listAssetTags(a.id), names), 'manual');
          } catch (e) {
            reportError(`给「${a.name}」添加标签失败`, e);
          }
        }
      });
      bump();
    },
    [runWork, bump],
  );

  const addToCollection = useCallback(
    async (assets: Asset[], collection: FolderRecord) => {
      let added = 0;
      await runWork('正在加入收藏集…', async () => {
        for (const a of assets) {
          try {
            await addAssetToCollection(a.id, collection.id);
            added++;
          } catch (e) {
            reportError(`「${a.name}」加入收藏集失败`, e);
          }
        }
      });
      if (added) notify(`已将 ${added} 个素材加入「${collection.name}」`);
      bump();
    },
    [runWork, bump],
  );

  const moveToFolder = useCallback(
    async (assets: Asset[], folder: FolderRecord) => {
      if (assets.length === 0) return;
      try {
        await moveAssetsToFolder(
          assets.map((a) => a.id),
          folder.id,
        );
        notify(`已将 ${assets.length} 个素材移到「${folder.id === 'root' ? '根目录' : folder.name}」`);
        bump();
      } catch (e) {
        reportError('移动失败', e);
      }
    },
    [bump],
  );

  const addToProject = useCallback(
    async (assets: Asset[], project: Place) => {
      const ids = assets.map((a) => a.id);
      if (ids.length === 0) return;
      await runWork('正在加入项目…', async () => {
        try {
          const added = await addAssetsToProject(project.id, ids);
          notify(
            added > 0
              ? `已将 ${added} 个素材加入项目「${project.name}」，可在项目画布的素材栏拖到画布上`
              : `所选素材已在项目「${project.name}」中`,
          );
        } catch (e) {
          reportError(`加入项目「${project.name}」失败`, e);
        }
      });
      bump();
    },
    [runWork, bump],
  );

  /**
   * Puts pictures into the project and cards of them onto the project's canvas, as a block beside
   * the cards there; answers where the first card is, or null when none could be placed.
   */
  const addToCanvas = useCallback(
    async (assets: Asset[], project: Place): Promise<CanvasLocation | null> => {
      if (assets.length === 0) return null;
      let placed: CanvasLocation | null = null;
      await runWork('正在加入画布…', async () => {
        try {
          await addAssetsToProject(
            project.id,
            assets.map((a) => a.id),
          );
          const { nodes } = await canvasGet(project.id);
          const cards = assets.map((a, i) => referenceCard(uuid(), project.id, a, { x: 0, y: 0 }, topZ(nodes) + 1 + i));
          const spots = placeBlock(nodes, cards);
          for (const [i, card] of cards.entries()) {
            const made = await nodeCreate({ ...card, ...spots[i] });
            placed ??= { projectId: project.id, nodeId: made.id, threadId: null };
          }
          notify(
            assets.length === 1
              ? `已将「${assets[0].name}」加入项目「${project.name}」的画布`
              : `已将 ${assets.length} 个素材加入项目「${project.name}」的画布`,
          );
        } catch (e) {
          reportError(`加入项目「${project.name}」的画布失败`, e);
        }
      });
      bump();
      return placed;
    },
    [runWork, bump],
  );

  return { exportZip, remove, addTags, addToCollection, moveToFolder, addToProject, addToCanvas };
}
