// Which cards are selected and which asset the detail panel shows.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { reportError } from '../common/notices';
import { getAssetsByIds } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import type { Scope } from './scope';
import { clickSelect, emptySelection, pruneSelection, type Selection } from './selection';
import type { AssetList } from './useAssetList';

export interface SelectionFocus {
  selection: Selection;
  selectedAssets: Asset[];
  selectAll: () => void;
  clearSelection: () => void;
  /** A click on a card: selects as the modifier keys say and focuses the card. */
  clickCard: (a: Asset, mods: { toggle: boolean; range: boolean }) => void;
  focused: Asset | null;
  focus: (a: Asset) => void;
}

export function useSelectionFocus(scope: Scope, list: AssetList): SelectionFocus {
  const { assets, loading } = list;
  const [selection, setSelection] = useState<Selection>(emptySelection);
  const [focused, setFocused] = useState<Asset | null>(null);
  const focusedId = focused?.id ?? null;

  // Another scope starts with nothing selected or focused. New cards in the same scope: the
  // selection keeps only what is still there, the focused asset shows as listed now.
  const [shownScope, setShownScope] = useState(scope);
  const [shownCards, setShownCards] = useState(assets);
  if (shownScope !== scope) {
    setShownScope(scope);
    setShownCards(assets);
    setSelection(emptySelection);
    setFocused(null);
  } else if (shownCards !== assets) {
    setShownCards(assets);
    setSelection((s) => pruneSelection(s, assets));
    const listed = focusedId ? assets.find((a) => a.id === focusedId) : undefined;
    if (listed) setFocused(listed);
  }

  // Not among the cards (another image of a session, or gone): ask for it by id.
  useEffect(() => {
    if (!focusedId || loading || assets.some((a) => a.id === focusedId)) return;
    let live = true;
    getAssetsByIds([focusedId]).then(
      (found) => {
        if (!live) return;
        setFocused(found.length === 0 || found[0].library_hidden ? null : found[0]);
      },
      (e) => reportError('读取素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [assets, loading, focusedId]);

  const focus = useCallback((a: Asset) => setFocused(assets.find((x) => x.id === a.id) ?? a), [assets]);
  const clickCard = useCallback(
    (a: Asset, mods: { toggle: boolean; range: boolean }) => {
      setSelection((s) => clickSelect(s, assets, a.id, mods));
      setFocused(a);
    },
    [assets],
  );
  const selectAll = useCallback(() => setSelection({ ids: new Set(assets.map((a) => a.id)), anchor: null }), [assets]);
  const clearSelection = useCallback(() => setSelection(emptySelection), []);
  const selectedAssets = useMemo(() => assets.filter((a) => selection.ids.has(a.id)), [assets, selection]);

  return { selection, selectedAssets, selectAll, clearSelection, clickCard, focused, focus };
}
