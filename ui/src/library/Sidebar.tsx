import { useState, type DragEvent } from 'react';
import type { FolderRecord, PaletteBucket, TagCount } from '../ipc/types';
import { CollectionTree } from '../collections/CollectionTree';
import { ASSET_DRAG_TYPE } from './AssetGrid';
import { folderKind } from './folderKind';
import { describeSmartQuery, tagQuery } from './query';
import { scopeKey, type Scope } from './scope';

export interface SidebarData {
  total: number | null;
  folders: FolderRecord[];
  collections: FolderRecord[];
  tags: TagCount[];
  palette: PaletteBucket[];
  /** Assets per folder and per collection id, where known. */
  counts: Record<string, number>;
}

/** The asset ids that cards dragged from the grid carry; null for any other drag. */
function draggedAssets(e: DragEvent): string[] | null {
  if (!e.dataTransfer.types.includes(ASSET_DRAG_TYPE)) return null;
  try {
    const ids: unknown = JSON.parse(e.dataTransfer.getData(ASSET_DRAG_TYPE));
    return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function Item(props: {
  label: string;
  count?: number;
  active: boolean;
  onClick: () => void;
  onRename?: () => void;
  onDelete?: () => void;
  /** Cards dropped here. */
  onDropAssets?: (ids: string[]) => void;
  testId?: string;
  title?: string;
}) {
  const [over, setOver] = useState(false);
  const { onDropAssets } = props;
  const drop = onDropAssets && {
    onDragOver: (e: DragEvent) => {
      if (!e.dataTransfer.types.includes(ASSET_DRAG_TYPE)) return;
      e.preventDefault();
      setOver(true);
    },
    onDragLeave: () => setOver(false),
    onDrop: (e: DragEvent) => {
      const ids = draggedAssets(e);
      setOver(false);
      if (ids === null) return;
      e.preventDefault();
      e.stopPropagation();
      if (ids.length) onDropAssets(ids);
    },
  };
  return (
    <div
      className={`side-item${props.active ? ' active' : ''}${over ? ' drop-over' : ''}`}
      data-testid={props.testId}
      title={props.title}
      {...drop}
    >
      <button className="side-label" onClick={props.onClick}>
        <span className="side-text">{props.label}</span>
        {props.count !== undefined && <span className="side-count">{props.count}</span>}
      </button>
      {props.onRename && (
        <button className="side-action" title="重命名" aria-label={`重命名 ${props.label}`} onClick={props.onRename}>
          ✎
        </button>
      )}
      {props.onDelete && (
        <button className="side-action" title="删除" aria-label={`删除 ${props.label}`} onClick={props.onDelete}>
          ×
        </button>
      )}
    </div>
  );
}

export function Sidebar(props: {
  data: SidebarData;
  scope: Scope;
  onScope: (s: Scope) => void;
  onNewFolder: () => void;
  onNewSmartFolder: () => void;
  onNewCollection: () => void;
  onRenameFolder: (f: FolderRecord) => void;
  onDeleteFolder: (f: FolderRecord) => void;
  onRebuildColors: () => void;
  colorProgress: { done: number; total: number } | null;
  onDropOnFolder: (folder: FolderRecord, ids: string[]) => void;
  onDropOnCollection: (collection: FolderRecord, ids: string[]) => void;
}) {
  const { data, scope } = props;
  const active = scopeKey(scope);
  const plain = data.folders.filter((f) => folderKind(f) === 'folder' && f.id !== 'root');
  const smart = data.folders.filter((f) => folderKind(f) === 'smart');
  return (
    <aside className="sidebar" data-testid="sidebar">
      <Item
        label="全部素材"
        count={data.total ?? undefined}
        active={active === 'all'}
        onClick={() => props.onScope({ kind: 'all' })}
        testId="side-all"
      />
      <Item
        label="生成素材"
        active={active === 'generated'}
        onClick={() => props.onScope({ kind: 'generated' })}
        testId="side-generated"
      />

      <div className="side-head">
        <span>文件夹</span>
        <button className="side-add" aria-label="新建文件夹" title="新建文件夹" onClick={props.onNewFolder}>
          +
        </button>
      </div>
      {plain.length === 0 && <div className="side-empty">暂无文件夹</div>}
      {plain.map((f) => (
        <Item
          key={f.id}
          label={f.name}
          count={data.counts[f.id]}
          active={active === `folder:${f.id}`}
          onClick={() => props.onScope({ kind: 'folder', id: f.id, name: f.name })}
          onRename={() => props.onRenameFolder(f)}
          onDelete={() => props.onDeleteFolder(f)}
          onDropAssets={(ids) => props.onDropOnFolder(f, ids)}
          testId="side-folder"
        />
      ))}

      <div className="side-head">
        <span>智能文件夹</span>
        <button
          className="side-add"
          aria-label="新建智能文件夹"
          title="用当前筛选新建智能文件夹"
          onClick={props.onNewSmartFolder}
        >
          +
        </button>
      </div>
      {smart.length === 0 && <div className="side-empty">暂无智能文件夹</div>}
      {smart.map((f) => (
        <Item
          key={f.id}
          label={f.name}
          title={describeSmartQuery(f.smart_query ?? '')}
          active={active === `smartFolder:${f.id}`}
          onClick={() => props.onScope({ kind: 'smartFolder', id: f.id, name: f.name, query: f.smart_query ?? '' })}
          onRename={() => props.onRenameFolder(f)}
          onDelete={() => props.onDeleteFolder(f)}
          testId="side-smart"
        />
      ))}

      <CollectionTree
        collections={data.collections}
        counts={data.counts}
        activeId={scope.kind === 'collection' ? scope.id : null}
        onOpen={(f) => props.onScope({ kind: 'collection', id: f.id, name: f.name })}
        draggedAssets={draggedAssets}
        assetDragType={ASSET_DRAG_TYPE}
        onDropAssets={props.onDropOnCollection}
      />

      <div className="side-head">
        <span>标签</span>
      </div>
      {data.tags.length === 0 && <div className="side-empty">暂无标签</div>}
      {data.tags.map((t) => (
        <Item
          key={t.id}
          label={`#${t.name}`}
          count={t.count}
          active={active === `smart:${tagQuery(t.name)}`}
          onClick={() => props.onScope({ kind: 'smart', query: tagQuery(t.name) })}
          testId="side-tag"
        />
      ))}

      <div className="side-head">
        <span>颜色</span>
        <button
          className="side-add"
          title="按已存的主色重建颜色分类"
          aria-label="重建颜色"
          disabled={props.colorProgress !== null}
          onClick={props.onRebuildColors}
        >
          ↻
        </button>
      </div>
      {props.colorProgress && (
        <div className="side-progress" data-testid="color-progress">
          <div className="bar">
            <div
              className="bar-fill"
              style={{
                width: `${props.colorProgress.total ? (props.colorProgress.done / props.colorProgress.total) * 100 : 0}%`,
              }}
            />
          </div>
          <span>
            重建颜色 {props.colorProgress.done}/{props.colorProgress.total}
          </span>
        </div>
      )}
      {data.palette.every((b) => b.count === 0) && <div className="side-empty">暂无颜色数据</div>}
      <div className="palette">
        {data.palette.map((b) => (
          <button
            key={b.key}
            className={`swatch${active === `color:${b.key}` ? ' active' : ''}`}
            style={{ background: b.hex }}
            title={`${b.key}（${b.count}）`}
            aria-label={`颜色 ${b.key}`}
            disabled={b.count === 0}
            onClick={() => props.onScope({ kind: 'color', bucket: b.key, hex: b.hex })}
          />
        ))}
      </div>
    </aside>
  );
}
