// The ways pictures come in: chosen in the system dialog, dropped on the screen, or pasted.
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { notify, reportError } from '../common/notices';
import { importFiles, importFolder, importImageBytes, openDialog } from '../ipc/commands';
import { dialogPaths, imageFiles, IMPORT_FILTERS, readAsDataUrl } from './importing';
import type { Work } from './useWork';

type Blobs = { blob: Blob; name: string | null }[];

export interface Imports {
  /** Files (or one folder) chosen in the system dialog. */
  importByDialog: (folder: boolean) => Promise<void>;
  /** Images as bytes, one by one; a failed one is reported and the rest go on. */
  importBlobs: (files: Blobs, source: 'imported' | 'clipboard') => Promise<void>;
}

export function useImports(work: Work, bump: () => void): Imports {
  const { runWork, showWork } = work;

  const importByDialog = useCallback(
    async (folder: boolean) => {
      try {
        const answer = await openDialog(
          folder
            ? { title: '选择要导入的文件夹', directory: true }
            : { title: '选择要导入的文件', multiple: true, filters: IMPORT_FILTERS },
        );
        const paths = dialogPaths(answer);
        if (paths.length === 0) return;
        if (folder) {
          const n = await runWork('正在导入文件夹…', () => importFolder(paths[0]));
          notify(`已导入 ${n ?? 0} 个素材`);
        } else {
          const assets = await runWork(`正在导入 ${paths.length} 个文件…`, () => importFiles(paths));
          notify(`已导入 ${assets?.length ?? 0} 个素材`);
        }
        bump();
      } catch (e) {
        reportError('导入失败', e);
      }
    },
    [runWork, bump],
  );

  const importBlobs = useCallback(
    async (files: Blobs, source: 'imported' | 'clipboard') => {
      let ok = 0;
      for (let i = 0; i < files.length; i++) {
        showWork(`正在导入 ${i + 1}/${files.length}…`);
        try {
          const dataUrl = await readAsDataUrl(files[i].blob);
          await importImageBytes(dataUrl, files[i].name, source);
          ok++;
        } catch (e) {
          reportError(`导入「${files[i].name ?? '粘贴的图片'}」失败`, e);
        }
      }
      showWork(null);
      if (ok > 0) notify(`已导入 ${ok} 个素材`);
      bump();
    },
    [showWork, bump],
  );

  // Images pasted anywhere but into a text field.
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && target.closest('input, textarea, [contenteditable]')) return;
      const images = imageFiles(e.clipboardData?.files);
      if (images.length === 0) return;
      e.preventDefault();
      void importBlobs(
        images.map((f) => ({ blob: f, name: null })),
        'clipboard',
      );
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [importBlobs]);

  return { importByDialog, importBlobs };
}

/** Files dragged over the screen: `dropping` while they hover, the images imported on drop. */
export function useDropImport(importBlobs: Imports['importBlobs']) {
  const [dropping, setDropping] = useState(false);
  const depth = useRef(0);
  const handlers = {
    onDragEnter: (e: DragEvent) => {
      if (!e.dataTransfer.types.includes('Files')) return;
      depth.current++;
      setDropping(true);
    },
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer.types.includes('Files')) e.preventDefault();
    },
    onDragLeave: () => {
      // Leaving a child fires too: the hint goes only when the pointer has left the screen.
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setDropping(false);
    },
    onDrop: (e: DragEvent) => {
      depth.current = 0;
      e.preventDefault();
      setDropping(false);
      const all = Array.from(e.dataTransfer.files);
      const images = imageFiles(all);
      if (all.length > images.length)
        notify(`${all.length - images.length} 个文件不是图片，拖放只能导入图片，其他文件请用“导入文件”。`, 'error');
      if (images.length)
        void importBlobs(
          images.map((f) => ({ blob: f, name: f.name })),
          'imported',
        );
    },
  };
  return { dropping, handlers };
}
