// The library's selection bar wired to the library: the chosen pictures into a collection, a
// project, a canvas or a folder, exported, deleted, tagged, prompted, packed or described.
import type { Asset, CanvasLocation } from '../ipc/types';
import { describeQueue } from '../understanding/describeQueue';
import { describeDefaults } from '../understanding/UnderstandPanel';
import { folderKind } from './folderKind';
import type { Ask } from './LibraryDialogs';
import type { PromptsFor } from './LibraryPrompts';
import { inSelectionOrder } from './prompts/promptOps';
import { SelectionBar } from './SelectionBar';
import type { useAssetActions } from './useAssetActions';
import type { SelectionFocus } from './useSelectionFocus';
import type { SidebarData } from './Sidebar';

export function LibrarySelectionBar(props: {
  sel: SelectionFocus;
  /** The cards in the order the grid shows them. */
  assets: Asset[];
  side: SidebarData;
  projects: { id: string; name: string }[];
  actions: ReturnType<typeof useAssetActions>;
  ask: (ask: Ask) => void;
  openPrompts: (p: PromptsFor) => void;
  onShowCard?: (at: CanvasLocation) => void;
}) {
  const { sel, assets, side, projects, actions, ask, openPrompts, onShowCard } = props;
  const { selection, selectedAssets } = sel;
  return (
    <SelectionBar
      count={selection.ids.size}
      collections={side.collections}
      folders={side.folders.filter((f) => folderKind(f) === 'folder')}
      onClear={sel.clearSelection}
      onSelectAll={sel.selectAll}
      onTag={() => ask({ kind: 'tagSelection' })}
      onAddToCollection={(id) => {
        const c = side.collections.find((x) => x.id === id);
        if (c) void actions.addToCollection(selectedAssets, c);
      }}
      projects={projects}
      onAddToProject={(id) => {
        const p = projects.find((x) => x.id === id);
        if (p) void actions.addToProject(selectedAssets, p);
      }}
      onAddToCanvas={(id) => {
        const p = projects.find((x) => x.id === id);
        // The canvas opens on the first of the new cards.
        if (p) void actions.addToCanvas(selectedAssets, p).then((at) => at && onShowCard?.(at));
      }}
      onMove={(id) => {
        const f = side.folders.find((x) => x.id === id);
        if (f) void actions.moveToFolder(selectedAssets, f);
      }}
      onExport={() => actions.exportZip(selectedAssets)}
      onDelete={() => ask({ kind: 'delete', assets: selectedAssets })}
      onPrompts={() =>
        openPrompts({
          kind: 'prompts',
          ids: [...selection.ids],
          assets: inSelectionOrder(selection.ids, assets),
        })
      }
      onPack={() =>
        openPrompts({
          kind: 'pack',
          ids: [...selection.ids],
          assets: inSelectionOrder(selection.ids, assets),
        })
      }
      onDescribe={() =>
        describeQueue.add(
          selectedAssets.map((a) => a.id),
          describeDefaults.get(),
        )
      }
    />
  );
}
