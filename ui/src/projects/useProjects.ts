// The project list, read again whenever the back end says projects changed.
import { useCallback, useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { listProjects, onProjectsChanged } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { ProjectSummary } from '../ipc/types';

export function useProjects(): { projects: ProjectSummary[] | null; error: string | null; reload: () => void } {
  const [projects, setProjects] = useState<ProjectSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    listProjects().then(
      (list) => {
        setProjects(list);
        setError(null);
      },
      (e) => setError(`读取项目失败：${errorText(e)}`),
    );
  }, []);
  useEffect(() => {
    reload();
    const listening = onProjectsChanged(() => reload());
    listening.catch((e) => reportError('订阅项目事件失败', e));
    return () => {
      listening.then((off) => off()).catch(() => {});
    };
  }, [reload]);
  return { projects, error, reload };
}
