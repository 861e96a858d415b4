// The layer editor's exports: the flattened picture into the library (keeping its layers), a PSD
// and an Illustrator file. One runs at a time, with its progress and end in the status line.
import { notify } from '../common/notices';
import { layerExport, layerExportAi, layerExportFontNames, layerExportPsd, saveDialog } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import { storeHistory } from './history';
import { markLayerAsset } from './layerAssets';
import { exportFileName, psdFontFamilies, psdSizeRefusal, writeLayerPsd } from './psdExport';
import { flatten, psdPixels, toBase64 } from './render';
import type { LayerRecord } from './useLayerDocument';
import type { LayerStatus } from './useLayerJobs';

export function useLayerExports(
  asset: Asset,
  record: Pick<LayerRecord, 'state' | 'baseRef' | 'saver'>,
  status: LayerStatus | null,
  setStatus: (s: LayerStatus | null) => void,
) {
  const { state, baseRef, saver } = record;
  const doc = state.doc;

  const run = async (start: string, work: () => Promise<string | null>) => {
    if (status?.busy) return;
    setStatus({ text: start, busy: true });
    try {
      const done = await work();
      setStatus(done === null ? null : { text: done, busy: false });
    } catch (e) {
      setStatus({ text: errorText(e), busy: false, error: true });
    }
  };

  const exportToLibrary = () =>
    run('正在合成图片…', async () => {
      if (!doc) return null;
      const dataUrl = (await flatten(doc)).toDataURL('image/png');
      const made = await layerExport({ assetId: asset.id, document: doc, dataUrl, projectId: null, workflow: null });
      markLayerAsset(made.id);
      baseRef.current = { ...baseRef.current, document: doc, history: storeHistory(state.history.undo, doc) };
      saver.schedule(baseRef.current);
      await saver.flush();
      const text = '合成图片已保存到素材库，并保留可编辑图层';
      notify(text);
      return text;
    });

  /** Asks where to write the file; a failed dialog says why in the status line. */
  const exportTo = async (
    dialog: { title: string; extension: 'psd' | 'ai'; filter: string },
    start: string,
    work: (path: string) => Promise<string>,
  ) => {
    if (!doc || status?.busy) return;
    const path = await saveDialog({
      title: dialog.title,
      defaultPath: exportFileName(asset.name, dialog.extension),
      filters: [{ name: dialog.filter, extensions: [dialog.extension] }],
    }).catch((e: unknown) => {
      setStatus({ text: errorText(e), busy: false, error: true });
      return null;
    });
    if (!path) return;
    await run(start, () => work(path));
  };

  const exportPsd = () =>
    exportTo(
      { title: '导出 PSD', extension: 'psd', filter: 'Photoshop 图层工程' },
      '正在导出 PSD 图层工程…',
      async (path) => {
        const refusal = psdSizeRefusal(doc!);
        if (refusal) throw new Error(refusal);
        const fonts = psdFontFamilies(doc!);
        const names = fonts.length > 0 ? await layerExportFontNames({ fonts }) : {};
        const { composite, layers } = await psdPixels(doc!);
        const bytes = writeLayerPsd(doc!, composite, layers, names, { thumbnail: true });
        await layerExportPsd({ path, base64: toBase64(bytes) });
        notify('PSD 工程已导出');
        return `PSD 工程已导出：${path}`;
      },
    );

  const exportAi = () =>
    exportTo(
      { title: '导出 AI', extension: 'ai', filter: 'Adobe Illustrator 工程' },
      '正在导出 AI 工程…',
      async (path) => {
        // Illustrator's notes (fonts it could not match) are worth more than the success line.
        const warnings = (await layerExportAi({ path, document: doc })).trim();
        notify('AI 工程已导出');
        return warnings || `AI 工程已导出：${path}`;
      },
    );

  return { exportToLibrary, exportPsd, exportAi };
}
