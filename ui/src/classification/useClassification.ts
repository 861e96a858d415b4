// What the 分类 screen holds: the chosen scope, the classifier's status (asked every second and
// laid over by each progress event while the screen is open), and the actions that start, stop
// and install. Leaving the screen stops every poll.
import { useCallback, useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { Poller } from '../common/poller';
import { useStore } from '../common/store';
import { useAction } from '../common/useAction';
import {
  folderClassificationStart,
  globalClassificationStart,
  listProjects,
  localClassificationStart,
  localClassificationStatus,
  openDialog,
  projectClassificationStart,
} from '../ipc/commands';
import type { ClassifierStatus, ProjectSummary } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { onClassificationProgress } from '../files/fileEvents';
import { loadSettings, saveField, settingsStore } from '../settings/settingsState';
import { isOwnRun, mergeProgress, type Scope } from './statusMerge';
import type { ClassifierKind } from './relabelNotes';

export const STATUS_POLL_MS = 1000;

export function useClassification() {
  const [scope, setScope] = useState<Scope>({ kind: 'library' });
  const [status, setStatus] = useState<ClassifierStatus | null>(null);
  const { error, setError, run: runAction } = useAction();
  const [relabel, setRelabel] = useState(false);
  const [recursive, setRecursive] = useState(false);
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [askReclassify, setAskReclassify] = useState(false);
  const settings = useStore(settingsStore);
  const classifier: ClassifierKind = settings?.qiv_image_classification_enabled ? 'cloud' : 'local';

  useEffect(() => {
    const p = new Poller(localClassificationStatus, STATUS_POLL_MS, setStatus, {
      onError: (e) => setError(errorText(e)),
    });
    p.start();
    let stop: (() => void) | null = null;
    let live = true;
    void onClassificationProgress<ClassifierStatus>(({ payload }) =>
      setStatus((last) => mergeProgress(last, payload)),
    ).then((u) => (live ? (stop = u) : u()));
    listProjects().then(setProjects, () => {});
    if (!settingsStore.get()) loadSettings().catch(() => {});
    return () => {
      live = false;
      p.stop();
      stop?.();
    };
  }, [setError]);

  /** Runs a step of the classifier, then shows the status it left. */
  const run = useCallback(
    (work: () => Promise<unknown>) =>
      runAction(async () => {
        await work();
        setStatus(await localClassificationStatus());
      }),
    [runAction],
  );

  const start = () => {
    const pendingOnly = !relabel;
    switch (scope.kind) {
      case 'library':
        return run(() => localClassificationStart({ install: false, pendingOnly, tagId: null }));
      case 'project':
        return run(() => projectClassificationStart({ projectId: scope.projectId, pendingOnly, tagId: null }));
      case 'folder':
        return run(() => folderClassificationStart({ root: scope.root, recursive, pendingOnly, tagId: null }));
      case 'global':
        return run(() => globalClassificationStart({ pendingOnly, tagId: null }));
    }
  };

  /** A folder run that found nothing, again with its subfolders. */
  const startWithSubfolders = () => {
    setRecursive(true);
    if (scope.kind === 'folder')
      void run(() =>
        folderClassificationStart({
          root: scope.root,
          recursive: true,
          pendingOnly: !relabel,
          tagId: null,
        }),
      );
  };

  const pickFolder = async () => {
    try {
      const dir = await openDialog({ title: '选择要分类的文件夹', directory: true, multiple: false });
      if (typeof dir === 'string' && dir) setScope({ kind: 'folder', root: dir });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const setCloud = (enabled: boolean) =>
    saveField('qiv_image_classification_enabled', enabled).catch((x) => reportError('保存设置失败', x));

  const s = status;
  const own = s ? isOwnRun(s, scope) : false;
  return {
    scope,
    setScope,
    status,
    error,
    relabel,
    setRelabel,
    recursive,
    setRecursive,
    projects,
    askReclassify,
    setAskReclassify,
    settings,
    classifier,
    run,
    start,
    startWithSubfolders,
    pickFolder,
    setCloud,
    own,
    downloading: s?.phase === 'downloading' && s.download_total > 0,
    // A local run needs the model pack: without it every start is refused, so say why up front.
    noLocalModel: classifier === 'local' && !!s && !s.installed,
    // A folder run that found no picture: with subfolders left out that is the usual reason.
    foundNothing: !!s && own && scope.kind === 'folder' && s.phase === 'complete' && s.total === 0,
  };
}

export type Classification = ReturnType<typeof useClassification>;
