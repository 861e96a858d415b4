// The ways pictures come in: chosen in the system dialog, dropped on the screen, or pasted. One
// import at a time: while one runs (its dialog included) every way in is closed.
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { notify } from '../common/notices';
import {
  countAssets,
  importFiles,
  importFolder,
  importImageBytes,
  listImportFolderFiles,
  openDialog,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { dialogPaths, imageFiles, IMPORT_FILTERS, readAsDataUrl } from '../common/importing';
import { RECORD_TYPE } from '../sourceBrowser/dropRecord';
import {
  baseName,
  folderSummary,
  importSummary,
  oneLine,
  runImport,
  type ImportPort,
  type ImportSummary,
  type ItemOutcome,
} from './importRun';

type Blobs = { blob: Blob; name: string | null }[];

export interface ImportProgress {
  kind: 'files' | 'folder' | 'pictures';
  /** Items done, of `total`; null while a folder is still being looked through. */
  done: number;
  total: number | null;
  startedAt: number;
  cancelling: boolean;
}

export interface ImportResult extends ImportSummary {
  /** The raw text of a failure of the whole import, shown folded under the summary. */
  detail?: string;
}

export interface Imports {
  /** True from the moment an import is asked for (its dialog included) until it ends. */
  busy: boolean;
  progress: ImportProgress | null;
  result: ImportResult | null;
  /** Files (or one folder) chosen in the system dialog. */
  importByDialog: (folder: boolean) => Promise<void>;
  /** Images as bytes, one by one; a refused one is listed and the rest go on. */
  importBlobs: (files: Blobs, source: 'imported' | 'clipboard') => Promise<void>;
  /** Stops a file or folder import before its next batch. */
  cancel: () => void;
  dismissResult: () => void;
}

const BUSY_TEXT = '正在导入，请等当前导入完成后再试';

function failure(what: string, e: unknown): ImportResult {
  const raw = errorText(e);
  return { text: `${what}：${oneLine(raw)}`, kind: 'error', problems: [], detail: raw };
}

export interface ImportTarget {
  /** Pictures also join this project. */
  projectId?: string | null;
  /** Pictures pasted anywhere but into a text field are imported (the library screen's way). */
  paste?: boolean;
}

export function useImports(bump: () => void, target: ImportTarget = {}): Imports {
  const projectId = target.projectId ?? null;
  const paste = target.paste ?? true;
  // The lock is taken synchronously, so a second click in the same frame finds it held.
  const lock = useRef(false);
  const cancelled = useRef(false);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);

  const guarded = useCallback(async (run: () => Promise<void>) => {
    if (lock.current) {
      notify(BUSY_TEXT, 'error');
      return;
    }
    lock.current = true;
    cancelled.current = false;
    setBusy(true);
    setResult(null);
    try {
      await run();
    } finally {
      lock.current = false;
      setBusy(false);
      setProgress(null);
    }
  }, []);

  /**
   * Items in batches with progress; the cards of each batch show as it lands. `refused` are items
   * known beforehand not to come in, counted in the result.
   */
  const runItems = useCallback(
    async <T>(
      kind: ImportProgress['kind'],
      items: T[],
      port: ImportPort<T>,
      batch?: number,
      refused: ItemOutcome[] = [],
    ) => {
      setProgress({ kind, done: 0, total: items.length, startedAt: Date.now(), cancelling: false });
      const run = await runImport(items, port, {
        batch,
        since: Math.floor(Date.now() / 1000),
        cancelled: () => cancelled.current,
        onBatch: (done, added) => {
          setProgress((p) => p && { ...p, done });
          if (added.length) bump();
        },
      });
      const tally = { ...run, total: run.total + refused.length, outcomes: [...run.outcomes, ...refused] };
      setResult(importSummary(tally));
      bump();
    },
    [bump],
  );

  const importByDialog = useCallback(
    (folder: boolean) =>
      guarded(async () => {
        let paths: string[];
        const into = projectId ? '导入项目' : '导入';
        try {
          paths = dialogPaths(
            await openDialog(
              folder
                ? { title: `选择要${into}的文件夹`, directory: true }
                : { title: `选择要${into}的文件`, multiple: true, filters: IMPORT_FILTERS },
            ),
          );
        } catch (e) {
          setResult(failure('打开文件选择失败', e));
          return;
        }
        if (paths.length === 0) return;
        const files: ImportPort<string> = {
          send: (batch) => importFiles(batch, projectId),
          originOf: (p) => p,
          nameOf: baseName,
        };
        if (!folder) {
          await runItems('files', paths, files);
          return;
        }
        setProgress({ kind: 'folder', done: 0, total: null, startedAt: Date.now(), cancelling: false });
        // The folder's pictures go in as files do, a batch at a time: counted, cancellable, each
        // told apart as new, already there or refused. An onboarding pack only goes in whole, and
        // so does a folder whose list cannot be had, as the whole-folder import then says why.
        const plan = await listImportFolderFiles(paths[0], projectId).catch(() => null);
        if (plan && !plan.onboardingPack) {
          const unnamed: ItemOutcome[] = Array.from({ length: plan.unnamed }, () => ({
            name: '（文件名无法识别）',
            status: 'failed' as const,
            detail: '文件名不是有效的 UTF-8 编码',
          }));
          await runItems('folder', plan.files, files, undefined, unnamed);
          return;
        }
        try {
          const before = await countAssets().catch(() => null);
          const returned = await importFolder(paths[0], projectId);
          const after = before === null ? null : await countAssets().catch(() => null);
          setResult(folderSummary(returned ?? 0, before !== null && after !== null ? after - before : null));
        } catch (e) {
          setResult(failure(`导入文件夹「${baseName(paths[0])}」失败`, e));
        }
        bump();
      }),
    [guarded, runItems, bump, projectId],
  );

  const importBlobs = useCallback(
    (files: Blobs, source: 'imported' | 'clipboard') =>
      guarded(() =>
        runItems(
          'pictures',
          files,
          {
            send: async ([f]) => [await importImageBytes(await readAsDataUrl(f.blob), f.name, source)],
            originOf: () => null,
            nameOf: (f) => f.name ?? '粘贴的图片',
          },
          1,
        ),
      ),
    [guarded, runItems],
  );

  const cancel = useCallback(() => {
    cancelled.current = true;
    setProgress((p) => p && { ...p, cancelling: true });
  }, []);
  const dismissResult = useCallback(() => setResult(null), []);

  // Images pasted anywhere but into a text field.
  useEffect(() => {
    if (!paste) return;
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
  }, [importBlobs, paste]);

  return { busy, progress, result, importByDialog, importBlobs, cancel, dismissResult };
}

/**
 * Files dragged over the screen: `dropping` while they hover, the images imported on drop. While
 * an import runs (`busy`) the screen takes no drop.
 */
export function useDropImport(importBlobs: Imports['importBlobs'], busy: boolean) {
  const [dropping, setDropping] = useState(false);
  const depth = useRef(0);
  // A picture dragged out of 素材发现 comes with a file of itself; its record's drop area takes it.
  const carriesFiles = (e: DragEvent) =>
    e.dataTransfer.types.includes('Files') && !e.dataTransfer.types.includes(RECORD_TYPE);
  const handlers = {
    onDragEnter: (e: DragEvent) => {
      if (!carriesFiles(e) || busy) return;
      depth.current++;
      setDropping(true);
    },
    onDragOver: (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = busy ? 'none' : 'copy';
    },
    onDragLeave: () => {
      // Leaving a child fires too: the hint goes only when the pointer has left the screen.
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setDropping(false);
    },
    onDrop: (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth.current = 0;
      e.preventDefault();
      setDropping(false);
      if (busy) {
        notify(BUSY_TEXT, 'error');
        return;
      }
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
