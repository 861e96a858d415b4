// 集合树 of the library sidebar: collections nested under their parents, made, renamed, moved by
// dragging one onto another (or onto the heading for the top level) and deleted; library cards
// dropped on a collection join it, and dropped on 移出 leave the collection in view.
import { useState, type DragEvent } from 'react';
import { Modal } from '../common/Modal';
import { notify } from '../common/notices';
import { deleteCollectionNode, saveCollectionNode, setCollectionMembers } from '../ipc/commands';
import type { FolderRecord } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { COLLECTION_DRAG_TYPE, treeRows } from './tree';
import './collections.css';
import { ErrorText } from '../common/ErrorText';
import { useAction } from '../common/useAction';

type Asking =
  | { kind: 'new'; parentId: string | null }
  | { kind: 'rename'; collection: FolderRecord }
  | { kind: 'delete'; collection: FolderRecord }
  | null;

export function CollectionTree(props: {
  collections: FolderRecord[];
  counts: Record<string, number>;
  /** The collection shown in the grid, if any. */
  activeId: string | null;
  onOpen: (c: FolderRecord) => void;
  /** The asset ids a drag from the grid carries; null for any other drag. */
  draggedAssets: (e: DragEvent) => string[] | null;
  assetDragType: string;
  /** Cards dropped on a collection join it through the library's own action. */
  onDropAssets: (c: FolderRecord, ids: string[]) => void;
}) {
  const [asking, setAsking] = useState<Asking>(null);
  const [over, setOver] = useState<string | null>(null);
  const rows = treeRows(props.collections);

  const report = (e: unknown) => notify(errorText(e), 'error');

  const move = (id: string, parentId: string | null) => {
    const c = props.collections.find((x) => x.id === id);
    if (!c || c.parent_id === parentId || id === parentId) return;
    saveCollectionNode({ id, name: c.name, parentId }).then(() => notify(`已移动集合「${c.name}」`), report);
  };

  const dropProps = (key: string, onAssets: (ids: string[]) => void, onCollection: (id: string) => void) => ({
    onDragOver: (e: DragEvent) => {
      const t = e.dataTransfer.types;
      if (!t.includes(props.assetDragType) && !t.includes(COLLECTION_DRAG_TYPE)) return;
      e.preventDefault();
      setOver(key);
    },
    onDragLeave: () => setOver(null),
    onDrop: (e: DragEvent) => {
      setOver(null);
      const moved = e.dataTransfer.getData(COLLECTION_DRAG_TYPE);
      if (moved) {
        e.preventDefault();
        onCollection(moved);
        return;
      }
      const ids = props.draggedAssets(e);
      if (ids === null) return;
      e.preventDefault();
      e.stopPropagation();
      if (ids.length) onAssets(ids);
    },
  });

  const takeOut = (c: FolderRecord, ids: string[]) =>
    setCollectionMembers({ id: c.id, assetIds: ids, added: false }).then(
      () => notify(`已移出「${c.name}」：${ids.length} 项`),
      report,
    );

  const active = props.collections.find((c) => c.id === props.activeId) ?? null;

  return (
    <div className="collection-tree" data-testid="collection-tree">
      <div
        className={`side-head${over === 'top' ? ' drop-over' : ''}`}
        {...dropProps(
          'top',
          () => {},
          (id) => move(id, null),
        )}
      >
        <span>收藏集</span>
        <button
          className="side-add"
          aria-label="新建收藏集"
          title="新建收藏集"
          onClick={() => setAsking({ kind: 'new', parentId: null })}
        >
          +
        </button>
      </div>
      {rows.length === 0 && <div className="side-empty">暂无收藏集</div>}
      {rows.map(({ collection: c, depth }) => (
        <div
          key={c.id}
          className={`side-item${c.id === props.activeId ? ' active' : ''}${over === c.id ? ' drop-over' : ''}`}
          style={{ paddingLeft: depth * 14 }}
          data-testid="side-collection"
          data-depth={depth}
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData(COLLECTION_DRAG_TYPE, c.id);
            e.dataTransfer.effectAllowed = 'move';
          }}
          {...dropProps(
            c.id,
            (ids) => props.onDropAssets(c, ids),
            (id) => move(id, c.id),
          )}
        >
          <button className="side-label" onClick={() => props.onOpen(c)}>
            <span className="side-text">{c.name}</span>
            {props.counts[c.id] !== undefined && <span className="side-count">{props.counts[c.id]}</span>}
          </button>
          <button
            className="side-action"
            title="新建子集合"
            aria-label={`在 ${c.name} 下新建集合`}
            onClick={() => setAsking({ kind: 'new', parentId: c.id })}
          >
            +
          </button>
          <button
            className="side-action"
            title="重命名"
            aria-label={`重命名集合 ${c.name}`}
            onClick={() => setAsking({ kind: 'rename', collection: c })}
          >
            ✎
          </button>
          <button
            className="side-action"
            title="删除"
            aria-label={`删除集合 ${c.name}`}
            onClick={() => setAsking({ kind: 'delete', collection: c })}
          >
            ×
          </button>
        </div>
      ))}
      {active && (
        <div
          className={`collection-out${over === 'out' ? ' drop-over' : ''}`}
          data-testid="collection-out"
          {...dropProps(
            'out',
            (ids) => void takeOut(active, ids),
            () => {},
          )}
        >
          拖到这里移出「{active.name}」
        </div>
      )}
      {asking?.kind === 'new' && (
        <NameDialog
          title={asking.parentId ? '新建子收藏集' : '新建收藏集'}
          initial=""
          onSave={(name) => saveCollectionNode({ name, parentId: asking.parentId })}
          onClose={() => setAsking(null)}
        />
      )}
      {asking?.kind === 'rename' && (
        <NameDialog
          title="重命名收藏集"
          initial={asking.collection.name}
          onSave={(name) =>
            saveCollectionNode({ id: asking.collection.id, name, parentId: asking.collection.parent_id })
          }
          onClose={() => setAsking(null)}
        />
      )}
      {asking?.kind === 'delete' && (
        <Modal
          title="删除收藏集"
          onClose={() => setAsking(null)}
          testId="collection-delete"
          actions={
            <>
              <button onClick={() => setAsking(null)}>取消</button>
              <button
                className="danger"
                onClick={() => {
                  const c = asking.collection;
                  setAsking(null);
                  deleteCollectionNode({ id: c.id }).then(() => notify(`已删除集合「${c.name}」`), report);
                }}
              >
                删除
              </button>
            </>
          }
        >
          <p>删除收藏集「{asking.collection.name}」？其中的素材仍留在素材库里。</p>
        </Modal>
      )}
    </div>
  );
}

/** A collection's name: a refused name stays in the box with the reason. */
function NameDialog(props: {
  title: string;
  initial: string;
  onSave: (name: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [name, setName] = useState(props.initial);
  const { busy, error, run } = useAction();
  const submit = async () => {
    if (busy) return;
    await run(async () => {
      await props.onSave(name);
      props.onClose();
    });
  };
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      testId="collection-name"
      actions={
        <>
          <button onClick={props.onClose}>取消</button>
          <button className="primary" disabled={busy} onClick={() => void submit()}>
            确定
          </button>
        </>
      }
    >
      <label className="field">
        <span>名称</span>
        <input
          aria-label="集合名称"
          value={name}
          autoFocus
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            void submit();
          }}
        />
      </label>
      {error && (
        <div className="error-box" role="alert" data-testid="collection-error">
          <ErrorText text={error} />
        </div>
      )}
    </Modal>
  );
}
