// Threads: created from the side panel (storing a quick canvas first), archived and restored.
import { useCallback } from 'react';
import { reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { threadArchive, threadCreate, threadRestore } from '../ipc/commands';
import type { CreativeThread, NewCreativeThread } from '../ipc/types';
import type { CardEdits } from './useCardEdits';
import { replaceById, type CanvasRecords } from './useCanvasRecords';

export function useThreads(
  records: Pick<CanvasRecords, 'projectId' | 'update'>,
  storeFirst: CardEdits['storeFirst'],
  focused: string | null,
  setFocused: (id: string | null) => void,
) {
  const { projectId, update } = records;
  const newThread = useCallback(
    (title: string): NewCreativeThread => ({ id: uuid(), projectId, title, origin: 'direct' }),
    [projectId],
  );

  const createThread = (title: string) => {
    const t = newThread(title);
    const run = async () => {
      if (!(await storeFirst([t], []))) {
        const saved = await threadCreate(t);
        update((s) => ({ ...s, threads: replaceById(s.threads, saved) }));
      }
      setFocused(t.id);
    };
    run().catch((e) => reportError('新建线程失败', e));
  };
  const setThreadArchived = (t: CreativeThread, archived: boolean) => {
    (archived ? threadArchive(t.id) : threadRestore(t.id)).then(
      () => {
        const archivedAt = archived ? Math.floor(Date.now() / 1000) : null;
        update((s) => ({ ...s, threads: replaceById(s.threads, { ...t, archivedAt }) }));
        if (archived && focused === t.id) setFocused(null);
      },
      (e) => reportError(archived ? '归档线程失败' : '恢复线程失败', e),
    );
  };

  return { newThread, createThread, setThreadArchived };
}
