// What the 资料目录 section holds: the workspace status, the project names it shows, the counts
// the user asked for, and the open move or 历史素材 dialog with its preview. A move is previewed
// under a chosen parent, scheduled with that preview's token and carried out at the next start,
// so the restart waits for every pending save.
import { useCallback, useEffect, useState } from 'react';
import { notify, reportError } from '../common/notices';
import { useRestartPrompt } from '../common/RestartPrompt';
import { useAction } from '../common/useAction';
import {
  fileWorkspaceAll,
  fileWorkspaceHistoryPreview,
  fileWorkspaceHistorySchedule,
  fileWorkspaceMoveCancel,
  fileWorkspaceMovePreview,
  fileWorkspaceMoveSchedule,
  fileWorkspacePlace,
  fileWorkspaceSaveRecords,
  fileWorkspaceStatus,
  listProjects,
  openDialog,
} from '../ipc/commands';
import type {
  FileWorkspaceHistoryPreview,
  FileWorkspaceMovePreview,
  FileWorkspaceStatus,
  FolderMediaScan,
  SavedRecordsSummary,
} from '../ipc/types';
import { errorText } from '../ipc/transport';
import { current, tokenFor, type Held } from '../files/previewToken';

export interface Migration {
  id: string;
  state: string;
  source: string;
  target: string;
  error: string | null;
}

function migrationOf(status: FileWorkspaceStatus | null): Migration | null {
  const m = status?.migration;
  if (!m || typeof m !== 'object') return null;
  return m as Migration;
}

async function pickFolder(title: string): Promise<string | null> {
  const dir = await openDialog({ title, directory: true, multiple: false });
  return typeof dir === 'string' && dir ? dir : null;
}

export type MoveDialogState = {
  kind: 'move';
  parent: string;
  held: Held<{ parent: string }, FileWorkspaceMovePreview> | null;
  error: string | null;
};
export type HistoryDialogState = {
  kind: 'history';
  preview: FileWorkspaceHistoryPreview | null;
  skip: boolean;
  error: string | null;
};
type Dialog = MoveDialogState | HistoryDialogState | null;

export function useDataFolder() {
  const [status, setStatus] = useState<FileWorkspaceStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const [all, setAll] = useState<FolderMediaScan | null>(null);
  const [saved, setSaved] = useState<SavedRecordsSummary | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  // A schedule's refusal stays in its dialog, beside the preview it was made from.
  const { busy, run } = useAction();
  const restart = useRestartPrompt();

  const refresh = useCallback(
    () =>
      fileWorkspaceStatus().then(
        (s) => {
          setStatus(s);
          setError(null);
        },
        (e: unknown) => setError(errorText(e)),
      ),
    [],
  );
  useEffect(() => {
    void refresh();
    listProjects().then(
      (list) => setNames(new Map(list.map((p) => [p.id, p.name]))),
      () => {},
    );
  }, [refresh]);

  const place = async (path: string, added: boolean) => {
    try {
      await fileWorkspacePlace({ path, added });
      await refresh();
    } catch (e) {
      reportError(added ? '添加常用目录失败' : '移除常用目录失败', e);
    }
  };

  const previewMove = async (parent: string) => {
    setDialog({ kind: 'move', parent, held: null, error: null });
    try {
      const plan = await fileWorkspaceMovePreview({ parent });
      // Only for the parent still shown: a newer pick replaces this answer.
      setDialog((d) => (d?.kind === 'move' && d.parent === parent ? { ...d, held: { key: { parent }, plan } } : d));
    } catch (e) {
      setDialog((d) => (d?.kind === 'move' && d.parent === parent ? { ...d, error: errorText(e) } : d));
    }
  };

  const scheduleMove = async () => {
    if (dialog?.kind !== 'move') return;
    const token = tokenFor({ parent: dialog.parent }, dialog.held);
    if (!token) return;
    await run(
      async () => {
        await fileWorkspaceMoveSchedule({ parent: dialog.parent, token });
        const target = dialog.held?.plan.target ?? '';
        setDialog(null);
        await refresh();
        await restart.ask(`资料目录将在重新启动时迁移到 ${target}。`);
      },
      { onError: (text) => setDialog({ ...dialog, error: text }) },
    );
  };

  const previewHistory = async () => {
    setDialog({ kind: 'history', preview: null, skip: false, error: null });
    try {
      const preview = await fileWorkspaceHistoryPreview();
      setDialog((d) => (d?.kind === 'history' ? { ...d, preview } : d));
    } catch (e) {
      setDialog((d) => (d?.kind === 'history' ? { ...d, error: errorText(e) } : d));
    }
  };

  const scheduleHistory = async () => {
    if (dialog?.kind !== 'history' || !dialog.preview) return;
    const { token } = dialog.preview;
    await run(
      async () => {
        await fileWorkspaceHistorySchedule({ token, skipMissing: dialog.skip });
        setDialog(null);
        await refresh();
        await restart.ask('历史素材将在重新启动时迁移到资料目录。');
      },
      { onError: (text) => setDialog({ ...dialog, error: text }) },
    );
  };

  const chooseMove = async () => {
    const parent = await pickFolder('选择资料目录的新位置（父文件夹）').catch((e: unknown) => {
      reportError('打开文件夹选择失败', e);
      return null;
    });
    if (parent) void previewMove(parent);
  };

  const addPlace = async () => {
    const dir = await pickFolder('添加常用目录').catch(() => null);
    if (dir) void place(dir, true);
  };

  const cancelMigration = () =>
    fileWorkspaceMoveCancel().then(
      () => void refresh(),
      (e) => reportError('取消迁移失败', e),
    );

  const countAll = () => fileWorkspaceAll().then(setAll, (e) => reportError('读取资料目录失败', e));

  const saveRecords = async () => {
    const dir = await pickFolder('选择要保存随图资料的文件夹').catch(() => null);
    if (!dir) return;
    fileWorkspaceSaveRecords({ root: dir }).then(
      (s) => {
        setSaved(s);
        notify('已保存随图资料');
      },
      (e) => reportError('保存随图资料失败', e),
    );
  };

  return {
    status,
    error,
    names,
    all,
    saved,
    dialog,
    setDialog,
    busy,
    restart,
    migration: migrationOf(status),
    config: status?.config,
    moveShown: dialog?.kind === 'move' ? current({ parent: dialog.parent }, dialog.held) : null,
    place,
    previewMove,
    scheduleMove,
    previewHistory,
    scheduleHistory,
    chooseMove,
    addPlace,
    cancelMigration,
    countAll,
    saveRecords,
  };
}
