// The actions on the selected cards, shown while any is selected. The bar stays one line: the
// actions that do not fit its width go, from the end, into a "更多" menu.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { FolderRecord } from '../ipc/types';

interface Action {
  key: string;
  node: ReactNode;
}

/**
 * How many of the actions fit in `room` pixels after the ones that always show (`fixed`), given
 * each action's width; room for the "更多" button is kept as soon as any action must go.
 */
export function fittingActions(widths: number[], room: number, fixed: number, more: number, gap: number): number {
  const all = widths.reduce((sum, w) => sum + w + gap, 0);
  if (fixed + all <= room) return widths.length;
  let used = fixed + more + gap;
  let n = 0;
  for (const w of widths) {
    if (used + w + gap > room) break;
    used += w + gap;
    n++;
  }
  return n;
}

const GAP = 8;

export function SelectionBar(props: {
  count: number;
  collections: FolderRecord[];
  /** Plain folders only: smart folders and collections are not places to move to. */
  folders: FolderRecord[];
  onClear: () => void;
  onSelectAll: () => void;
  onTag: () => void;
  onAddToCollection: (collectionId: string) => void;
  projects: { id: string; name: string }[];
  onAddToProject: (projectId: string) => void;
  onAddToCanvas: (projectId: string) => void;
  onMove: (folderId: string) => void;
  onExport: () => void;
  onDelete: () => void;
  onDescribe?: () => void;
  onPrompts?: () => void;
  onPack?: () => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const closeThen = (fn: () => void) => () => {
    setMenuOpen(false);
    fn();
  };
  // `measuring`: the unseen copy whose widths decide what fits (no test ids, never focused).
  const makeActions = (measuring: boolean): Action[] => {
    const testId = (id: string) => (measuring ? undefined : id);
    const list: Action[] = [
      { key: 'all', node: <button onClick={closeThen(props.onSelectAll)}>全选</button> },
      { key: 'tag', node: <button onClick={closeThen(props.onTag)}>添加标签</button> },
    ];
    // A list to pick a place from, when there is any place.
    const pick = (
      key: string,
      label: string,
      places: { id: string; name: string }[],
      onPick: (id: string) => void,
      id?: string,
    ) => {
      if (places.length === 0) return;
      list.push({
        key,
        node: (
          <select
            value=""
            aria-label={label}
            data-testid={id && testId(id)}
            onChange={(e) => {
              setMenuOpen(false);
              if (e.target.value) onPick(e.target.value);
            }}
          >
            <option value="">{label}…</option>
            {places.map((p) => (
              <option key={p.id} value={p.id}>
                {p.id === 'root' ? '根目录' : p.name}
              </option>
            ))}
          </select>
        ),
      });
    };
    if (props.onPrompts) {
      const onPrompts = props.onPrompts;
      list.push({
        key: 'prompts',
        node: (
          <button data-testid={testId('selection-prompts')} onClick={closeThen(onPrompts)}>
            提示词
          </button>
        ),
      });
    }
    if (props.onPack) {
      const onPack = props.onPack;
      list.push({
        key: 'pack',
        node: (
          <button data-testid={testId('selection-pack')} onClick={closeThen(onPack)}>
            提示词包
          </button>
        ),
      });
    }
    pick('project', '加入项目', props.projects, props.onAddToProject);
    pick('canvas', '加入画布', props.projects, props.onAddToCanvas, 'selection-add-to-canvas');
    pick('collection', '加入收藏集', props.collections, props.onAddToCollection);
    pick('move', '移动到文件夹', props.folders, props.onMove);
    list.push({
      key: 'export',
      node: (
        <button data-testid={testId('export-zip')} onClick={closeThen(props.onExport)}>
          导出 ZIP
        </button>
      ),
    });
    // Last, so that it is the first to go into "更多" when the bar is narrow.
    if (props.onDescribe) {
      list.push({
        key: 'describe',
        node: (
          <button data-testid={testId('describe-selection')} onClick={closeThen(props.onDescribe)}>
            反推描述
          </button>
        ),
      });
    }
    return list;
  };
  const actions = makeActions(false);
  const remove = (measuring: boolean) => (
    <button className="danger" data-testid={measuring ? undefined : 'delete-selection'} onClick={props.onDelete}>
      删除
    </button>
  );

  // A click anywhere else closes the menu.
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: globalThis.MouseEvent) => {
      if (!(e.target as HTMLElement).closest('.more')) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  // Every action is also laid out, unseen, in a measuring row: its widths decide what fits.
  const bar = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState(actions.length);
  // What the widths depend on: which actions there are and the names in the two lists.
  const measureKey = [
    actions.map((a) => a.key),
    props.projects.map((p) => p.name),
    props.collections.map((c) => c.name),
    props.folders.map((f) => f.name),
  ]
    .flat()
    .join('\n');
  useLayoutEffect(() => {
    const el = bar.current;
    const row = measure.current;
    if (!el || !row) return;
    const fit = () => {
      // Not laid out (hidden, or a test without layout): nothing to fit to.
      if (el.clientWidth === 0) return setShown(Number.POSITIVE_INFINITY);
      const parts = [...row.children] as HTMLElement[];
      const width = (name: string) => parts.find((p) => p.dataset.part === name)?.offsetWidth ?? 0;
      const widths = parts.filter((p) => p.dataset.part === 'action').map((p) => p.offsetWidth);
      const style = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0');
      const fixed = width('count') + GAP + width('clear') + GAP + width('delete');
      setShown(fittingActions(widths, room, fixed, width('more'), GAP));
    };
    fit();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measureKey, props.count]);

  const visible = actions.slice(0, shown);
  const hidden = actions.slice(shown);
  const count = <span className="selection-count">已选 {props.count} 项</span>;
  const clear = <button onClick={props.onClear}>取消选择</button>;
  return (
    <div className="selection-bar" data-testid="selection-bar" ref={bar}>
      {count}
      {clear}
      {visible.map((a) => (
        <span key={a.key} className="selection-action">
          {a.node}
        </span>
      ))}
      <span className="selection-spacer" />
      {hidden.length > 0 && (
        <span className="more">
          <button aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
            更多 ▾
          </button>
          {menuOpen && (
            <div
              className="more-menu"
              role="menu"
              data-testid="more-menu"
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.stopPropagation();
                  setMenuOpen(false);
                }
              }}
            >
              {hidden.map((a) => (
                <div key={a.key} className="more-item" role="none">
                  {a.node}
                </div>
              ))}
            </div>
          )}
        </span>
      )}
      {remove(false)}
      <div className="selection-measure" ref={measure} aria-hidden="true" inert>
        <span data-part="count">{count}</span>
        <span data-part="clear">{clear}</span>
        <span data-part="delete">{remove(true)}</span>
        <span data-part="more">
          <button>更多 ▾</button>
        </span>
        {makeActions(true).map((a) => (
          <span key={a.key} data-part="action">
            {a.node}
          </span>
        ))}
      </div>
    </div>
  );
}
