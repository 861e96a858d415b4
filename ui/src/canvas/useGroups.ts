// Groups: made around the selected cards, renamed, refilled from the selection, deleted.
import { useReactFlow } from '@xyflow/react';
import { useCallback, useState } from 'react';
import { reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { boundsAround } from '../cards/layout';
import { groupCreate, groupDelete, groupSetItems } from '../ipc/commands';
import type { CanvasGroup, CanvasGroupRole } from '../ipc/types';
import type { MenuItem } from './menus';
import type { CardEdits } from './useCardEdits';
import type { CanvasRecords } from './useCanvasRecords';
import { isCanvasCard } from './useCanvasView';

export function useGroups(
  records: Pick<CanvasRecords, 'projectId' | 'snapRef' | 'remap'>,
  sendGroup: CardEdits['sendGroup'],
) {
  const { projectId, snapRef, remap } = records;
  const flow = useReactFlow();
  const [editingGroup, setEditingGroup] = useState<CanvasGroup | null>(null);

  const selectedCards = () =>
    flow
      .getNodes()
      .filter((x) => x.selected && isCanvasCard(x))
      .map((x) => snapRef.current.nodes.find((n) => n.id === x.id))
      .filter((n) => n !== undefined);

  const makeGroup = (name: string, role: CanvasGroupRole | null) => {
    const cards = selectedCards();
    if (cards.length === 0) return;
    const value = { id: uuid(), projectId, name, role, ...boundsAround(cards), zIndex: snapRef.current.groups.length };
    groupCreate(
      value,
      cards.map((c) => c.id),
    ).then(
      (g) => {
        const s = snapRef.current;
        const items = cards.map((c, i) => ({ projectId, groupId: g.id, nodeId: c.id, ordinal: i }));
        const taken = new Set(items.map((i) => i.nodeId));
        remap({
          ...s,
          groups: [...s.groups, g],
          groupItems: [...s.groupItems.filter((i) => !taken.has(i.nodeId)), ...items],
        });
      },
      (e) => reportError('编组失败', e),
    );
  };

  const renameGroup = useCallback(
    (id: string, name: string) => {
      const g = snapRef.current.groups.find((x) => x.id === id);
      if (g) sendGroup({ ...g, name });
    },
    [sendGroup, snapRef],
  );

  /** The name and role dialog of `editingGroup` was confirmed. */
  const saveEditedGroup = (name: string, role: CanvasGroupRole | null) => {
    if (!editingGroup) return;
    const g = snapRef.current.groups.find((x) => x.id === editingGroup.id);
    setEditingGroup(null);
    if (g) sendGroup({ ...g, name, role });
  };

  const groupMenu = useCallback(
    (g: CanvasGroup): MenuItem[] => {
      const selected = flow
        .getNodes()
        .filter((x) => x.selected && isCanvasCard(x))
        .map((x) => x.id);
      return [
        { label: '名称和作用…', run: () => setEditingGroup(g) },
        ...(selected.length > 0
          ? [
              {
                label: `用所选的 ${selected.length} 张卡片重新填充`,
                run: () =>
                  void groupSetItems(g.id, selected).then(
                    (items) =>
                      remap({
                        ...snapRef.current,
                        groupItems: [...snapRef.current.groupItems.filter((i) => i.groupId !== g.id), ...items],
                      }),
                    (e) => reportError('更新分组成员失败', e),
                  ),
              },
            ]
          : []),
        {
          label: '删除分组',
          danger: true,
          run: () =>
            void groupDelete(g.id).then(
              () =>
                remap({
                  ...snapRef.current,
                  groups: snapRef.current.groups.filter((x) => x.id !== g.id),
                  groupItems: snapRef.current.groupItems.filter((i) => i.groupId !== g.id),
                }),
              (e) => reportError('删除分组失败', e),
            ),
        },
      ];
    },
    [flow, remap, snapRef],
  );

  return {
    selectedCards,
    makeGroup,
    renameGroup,
    editingGroup,
    cancelEditingGroup: () => setEditingGroup(null),
    saveEditedGroup,
    groupMenu,
  };
}
