import type { FolderRecord } from '../ipc/types';

/** The actions on the selected cards, shown while any is selected. */
export function SelectionBar(props: {
  count: number;
  collections: FolderRecord[];
  /** Plain folders only: smart folders and collections are not places to move to. */
  folders: FolderRecord[];
  onClear: () => void;
  onSelectAll: () => void;
  onTag: () => void;
  onAddToCollection: (collectionId: string) => void;
  onMove: (folderId: string) => void;
  onExport: () => void;
  onDelete: () => void;
}) {
  return (
    <div className="selection-bar" data-testid="selection-bar">
      <span>已选 {props.count} 项</span>
      <button onClick={props.onClear}>取消选择</button>
      <button onClick={props.onSelectAll}>全选</button>
      <button onClick={props.onTag}>添加标签</button>
      {props.collections.length > 0 && (
        <select
          value=""
          aria-label="加入收藏集"
          onChange={(e) => e.target.value && props.onAddToCollection(e.target.value)}
        >
          <option value="">加入收藏集…</option>
          {props.collections.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      )}
      {props.folders.length > 0 && (
        <select value="" aria-label="移动到文件夹" onChange={(e) => e.target.value && props.onMove(e.target.value)}>
          <option value="">移动到文件夹…</option>
          {props.folders.map((f) => (
            <option key={f.id} value={f.id}>
              {f.id === 'root' ? '根目录' : f.name}
            </option>
          ))}
        </select>
      )}
      <button data-testid="export-zip" onClick={props.onExport}>
        导出 ZIP
      </button>
      <button className="danger" data-testid="delete-selection" onClick={props.onDelete}>
        删除
      </button>
    </div>
  );
}
