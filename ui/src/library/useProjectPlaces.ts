// The projects a library picture can be put into, read again whenever the back end says
// projects changed. Archived projects are not offered.
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { listProjects, onProjectsChanged } from '../ipc/commands';
import type { Place } from './useAssetActions';

export function useProjectPlaces(): Place[] {
  const [places, setPlaces] = useState<Place[]>([]);
  useEffect(() => {
    let live = true;
    const read = () =>
      listProjects().then(
        (list) =>
          live && setPlaces(list.filter((p) => p.archived_at === null).map((p) => ({ id: p.id, name: p.name }))),
        (e) => live && reportError('读取项目失败', e),
      );
    void read();
    const listening = onProjectsChanged(() => void read());
    listening.catch(() => {});
    return () => {
      live = false;
      listening.then((off) => off()).catch(() => {});
    };
  }, []);
  return places;
}
