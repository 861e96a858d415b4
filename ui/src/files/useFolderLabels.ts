// The labels of the files shown, as the library knows them: asked every 3 s while the folder is
// shown, matched to the tiles by exact path text.
import { useEffect, useMemo, useState } from 'react';
import { globalClassificationView } from '../ipc/commands';
import type { FolderEntry, GlobalClassificationView } from '../ipc/types';
import { Poller } from '../common/poller';

export const GLOBAL_VIEW_POLL_MS = 3000;

export function useFolderLabels(files: FolderEntry[], shown: boolean) {
  const [labelView, setLabelView] = useState<GlobalClassificationView | null>(null);
  useEffect(() => {
    if (!shown || files.length === 0) return;
    const paths = files.map((f) => f.path);
    const p = new Poller(() => globalClassificationView({ paths }), GLOBAL_VIEW_POLL_MS, setLabelView, {
      sameTextNoRedraw: true,
    });
    p.start();
    return () => p.stop();
  }, [files, shown]);
  const tagsByPath = useMemo(() => {
    const names = new Map((labelView?.labels ?? []).map((l) => [l.id, l.name]));
    const out = new Map<string, string[]>();
    for (const pic of labelView?.pictures ?? []) {
      const list = out.get(pic.path) ?? [];
      for (const t of pic.tags) {
        const n = names.get(t);
        if (n && !list.includes(n)) list.push(n);
      }
      out.set(pic.path, list);
    }
    return out;
  }, [labelView]);
  const shownLabels = (labelView?.labels ?? []).filter((l) => l.count > 0);
  return { tagsByPath, shownLabels };
}
