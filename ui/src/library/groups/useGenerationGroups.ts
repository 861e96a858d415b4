// 生成组: how many pictures each generated card's group holds. The cards in view are asked
// about together, in one call, once each until the library changes.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listGenerationGroups } from '../../ipc/commands';
import type { Asset } from '../../ipc/types';

const SETTLE_MS = 120;

/** The generated cards of `shown` not asked about yet, in order, each once. */
export function toAsk(shown: readonly Asset[], asked: ReadonlySet<string>): string[] {
  const out = new Set<string>();
  for (const a of shown) if (a.generation_session_id && !asked.has(a.id)) out.add(a.id);
  return [...out];
}

const NONE: ReadonlyMap<string, Asset[]> = new Map();

export function useGenerationGroups(version: number) {
  // Groups read under an earlier library version are stale: any of them may have changed.
  const [read, setRead] = useState<{ version: number; groups: ReadonlyMap<string, Asset[]> }>({
    version,
    groups: NONE,
  });
  const groups = read.version === version ? read.groups : NONE;
  const asked = useRef({ version, ids: new Set<string>() });
  const waiting = useRef<Asset[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef(version);
  useEffect(() => {
    current.current = version;
  }, [version]);

  const flush = useCallback(() => {
    timer.current = null;
    const at = current.current;
    if (asked.current.version !== at) asked.current = { version: at, ids: new Set() };
    const done = asked.current.ids;
    const ids = toAsk(waiting.current, done);
    waiting.current = [];
    if (ids.length === 0) return;
    for (const id of ids) done.add(id);
    listGenerationGroups({ assetIds: ids, projectId: null }).then(
      (got) => {
        if (at !== current.current) return;
        setRead((r) => {
          const next = new Map(r.version === at ? r.groups : NONE);
          for (const id of ids) {
            const members = got[id];
            if (members) next.set(id, members);
            else next.delete(id);
          }
          return { version: at, groups: next };
        });
      },
      () => {
        // Asked again when the cards come back into view.
        for (const id of ids) done.delete(id);
      },
    );
  }, []);

  const shown = useCallback(
    (cards: Asset[]) => {
      waiting.current = cards;
      if (timer.current === null) timer.current = setTimeout(flush, SETTLE_MS);
    },
    // A new function for a new library version: the grid hands its cards over again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [flush, version],
  );

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  return { groups, shown };
}
