// Which cards are selected, which card the keyboard is on (the cursor) and which asset the
// detail panel shows (none while it is closed).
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
  /** A click on a card: selects as the modifier keys say, puts the cursor there, opens its detail. */
  clickCard: (a: Asset, mods: { toggle: boolean; range: boolean }) => void;
  /** The keyboard moved to `a`: it alone is selected, or with `extend` the range from the anchor. */
  moveCursor: (a: Asset, extend: boolean) => void;
  /** The keyboard is on `a` now (it took the focus), nothing else changes. */
  setCursor: (a: Asset) => void;
  /** The cards a selection rectangle covers, added to `base` when given. */
  boxSelect: (ids: string[], base: ReadonlySet<string> | null) => void;
  cursorId: string | null;
  /** The asset of the detail panel, or null while it is closed. */
  focused: Asset | null;
  focus: (a: Asset | null) => void;
}

export function useSelectionFocus(scope: Scope, list: AssetList): SelectionFocus {
  const { assets, loading } = list;
  const [selection, setSelection] = useState<Selection>(emptySelection);
  const [focused, setFocused] = useState<Asset | null>(null);
  const [cursorId, setCursorId] = useState<string | null>(null);
  const focusedId = focused?.id ?? null;

  // Another scope starts with nothing selected or focused. New cards in the same scope: the
  // selection keeps only what is still there, the focused asset shows as listed now, and a cursor
  // whose card is gone moves to the card that took its place.
  const [shownScope, setShownScope] = useState(scope);
  const [shownCards, setShownCards] = useState(assets);
  if (shownScope !== scope) {
    setShownScope(scope);
    setShownCards(assets);
    setSelection(emptySelection);
    setFocused(null);
    setCursorId(null);
  } else if (shownCards !== assets) {
    setShownCards(assets);
    setSelection((s) => pruneSelection(s, assets));
    const listed = focusedId ? assets.find((a) => a.id === focusedId) : undefined;
    if (listed) setFocused(listed);
    if (cursorId && !assets.some((a) => a.id === cursorId)) {
      const was = shownCards.findIndex((a) => a.id === cursorId);
      setCursorId(assets.length === 0 ? null : assets[Math.min(Math.max(was, 0), assets.length - 1)].id);
    }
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

  const focus = useCallback((a: Asset | null) => setFocused(a && (assets.find((x) => x.id === a.id) ?? a)), [assets]);
  const clickCard = useCallback(
    (a: Asset, mods: { toggle: boolean; range: boolean }) => {
      setSelection((s) => clickSelect(s, assets, a.id, mods));
      setCursorId(a.id);
      setFocused(a);
    },
    [assets],
  );
  const moveCursor = useCallback(
    (a: Asset, extend: boolean) => {
      setSelection((s) =>
        extend
          ? clickSelect({ ...s, anchor: s.anchor ?? cursorId ?? a.id }, assets, a.id, { toggle: false, range: true })
          : clickSelect(s, assets, a.id, { toggle: false, range: false }),
      );
      setCursorId(a.id);
      // An open detail panel follows the keyboard.
      setFocused((f) => (f ? a : f));
    },
    [assets, cursorId],
  );
  const setCursor = useCallback((a: Asset) => setCursorId(a.id), []);
  const boxSelect = useCallback((ids: string[], base: ReadonlySet<string> | null) => {
    setSelection((s) => {
      const next = new Set(base ?? []);
      for (const id of ids) next.add(id);
      return { ids: next, anchor: ids[0] ?? (base ? s.anchor : null) };
    });
  }, []);
  const selectAll = useCallback(() => setSelection({ ids: new Set(assets.map((a) => a.id)), anchor: null }), [assets]);
  const clearSelection = useCallback(() => setSelection(emptySelection), []);
  const selectedAssets = useMemo(() => assets.filter((a) => selection.ids.has(a.id)), [assets, selection]);

  return {
    selection,
    selectedAssets,
    selectAll,
    clearSelection,
    clickCard,
    moveCursor,
    setCursor,
    boxSelect,
    cursorId,
    focused,
    focus,
  };
}
