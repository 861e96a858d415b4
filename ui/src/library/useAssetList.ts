import { useCallback, useEffect, useRef, useState } from 'react';
import { PAGE_SIZE } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { fetchPage, lastPage, mergePage, pagedScope, scopeKey, type Scope } from './scope';

export interface AssetList {
  assets: Asset[];
  loading: boolean;
  error: string | null;
  done: boolean;
  /** Counts finished page loads: a page that added no card (all of seen sessions) still counts. */
  pages: number;
  loadMore: () => void;
}

/**
 * The assets of a scope, fetched page by page as the grid asks for more. A change of `version`
 * (the library changed) fetches again everything that was already loaded, in one call.
 */
export function useAssetList(scope: Scope, version: number): AssetList {
  const [assets, setAssets] = useState<Asset[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [pages, setPages] = useState(0);
  const state = useRef({ key: '', offset: 0, busy: false, generation: 0 });
  const key = scopeKey(scope);

  const load = useCallback(
    async (reset: boolean, refreshTo = 0) => {
      const st = state.current;
      if (st.busy && !reset) return;
      const generation = reset ? ++st.generation : st.generation;
      const offset = reset ? 0 : st.offset;
      const limit = reset ? Math.max(PAGE_SIZE, refreshTo) : PAGE_SIZE;
      st.busy = true;
      setLoading(true);
      try {
        const page = await fetchPage(scope, offset, limit);
        if (generation !== st.generation) return;
        st.offset = offset + limit;
        setAssets((held) => mergePage(reset ? [] : held, page));
        setDone(!pagedScope(scope) || lastPage(page, limit));
        setPages((n) => n + 1);
        setError(null);
      } catch (e) {
        if (generation !== st.generation) return;
        setError(errorText(e));
        setDone(true);
      } finally {
        if (generation === st.generation) {
          st.busy = false;
          setLoading(false);
        }
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key],
  );

  useEffect(() => {
    const st = state.current;
    const sameScope = st.key === key;
    const refreshTo = sameScope ? st.offset : 0;
    st.key = key;
    if (!sameScope) {
      setAssets([]);
      setDone(false);
    }
    st.busy = false;
    void load(true, refreshTo);
  }, [key, version, load]);

  const loadMore = useCallback(() => {
    if (!done) void load(false);
  }, [done, load]);

  return { assets, loading, error, done, pages, loadMore };
}
