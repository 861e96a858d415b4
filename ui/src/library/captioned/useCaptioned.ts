// Which pictures have a caption (已反推), read again after a library change and, after a pause, when
// a picture's analyses change.
import { useEffect, useState } from 'react';
import { listCaptionedAssetIds, onAnalysesChanged } from '../../ipc/commands';

const SETTLE_MS = 300;
const NONE: ReadonlySet<string> = new Set();

export function useCaptioned(version: number): ReadonlySet<string> {
  const [ids, setIds] = useState<ReadonlySet<string>>(NONE);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    listCaptionedAssetIds({ projectId: null }).then(
      (got) => live && setIds(new Set(got)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [version, tick]);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = onAnalysesChanged(() => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => setTick((t) => t + 1), SETTLE_MS);
    });
    return () => {
      if (timer) clearTimeout(timer);
      off.then((f) => f()).catch(() => {});
    };
  }, []);
  return ids;
}
