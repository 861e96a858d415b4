// Multi-select in the grid: click picks one, Ctrl/⌘-click toggles, Shift-click takes the range
// from the anchor.
export interface Selection {
  ids: ReadonlySet<string>;
  anchor: string | null;
}

export const emptySelection: Selection = { ids: new Set(), anchor: null };

export function clickSelect(
  sel: Selection,
  order: readonly { id: string }[],
  id: string,
  mods: { toggle: boolean; range: boolean },
): Selection {
  if (mods.range && sel.anchor) {
    const a = order.findIndex((x) => x.id === sel.anchor);
    const b = order.findIndex((x) => x.id === id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a <= b ? [a, b] : [b, a];
      const ids = new Set(mods.toggle ? sel.ids : []);
      for (let i = from; i <= to; i++) ids.add(order[i].id);
      return { ids, anchor: sel.anchor };
    }
  }
  if (mods.toggle) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  return { ids: new Set([id]), anchor: id };
}

/** Keeps only what still exists after the list changed. */
export function pruneSelection(sel: Selection, present: readonly { id: string }[]): Selection {
  const have = new Set(present.map((a) => a.id));
  const ids = new Set([...sel.ids].filter((id) => have.has(id)));
  if (ids.size === sel.ids.size) return sel;
  return { ids, anchor: sel.anchor && have.has(sel.anchor) ? sel.anchor : null };
}
