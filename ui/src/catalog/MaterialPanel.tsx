// 素材面板 on the canvas: the library by tag and by collection, each picture dragged onto the
// canvas just as from the project's library panel.
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { AssetTile } from '../cards/AssetTile';
import { materialCatalog, materialCatalogAssets } from '../ipc/commands';
import type { Asset, MaterialCatalog } from '../ipc/types';
import './catalog.css';

type Shelf = { kind: 'tags' | 'collections'; id: string; name: string };

export function MaterialPanel(props: { projectId: string | null; width: number }) {
  const [catalog, setCatalog] = useState<MaterialCatalog | null>(null);
  const [shelf, setShelf] = useState<Shelf | null>(null);
  const [onlyProject, setOnlyProject] = useState(false);
  const [assets, setAssets] = useState<Asset[] | null>(null);

  useEffect(() => {
    let live = true;
    materialCatalog({ projectId: props.projectId }).then(
      (c) => live && setCatalog(c),
      (e) => reportError('读取素材面板失败', e),
    );
    return () => {
      live = false;
    };
  }, [props.projectId]);

  useEffect(() => {
    if (!shelf) return;
    let live = true;
    materialCatalogAssets({
      kind: shelf.kind,
      id: shelf.id,
      projectId: onlyProject ? props.projectId : null,
    }).then(
      (list) => live && setAssets(list),
      (e) => reportError('读取素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [shelf, onlyProject, props.projectId]);

  const open = (s: Shelf) => {
    setAssets(null);
    setShelf(s);
  };
  const tags = (catalog?.tags ?? []).filter((t) => t.count > 0 || t.projectCount > 0);

  return (
    <aside className="canvas-library material-panel" style={{ width: props.width }} data-testid="material-panel">
      {shelf ? (
        <>
          <div className="material-head">
            <button onClick={() => setShelf(null)} aria-label="返回素材面板">
              ←
            </button>
            <span className="material-title">{shelf.name}</span>
          </div>
          {props.projectId && (
            <label className="material-only small">
              <input type="checkbox" checked={onlyProject} onChange={(e) => setOnlyProject(e.target.checked)} />
              只看本项目
            </label>
          )}
          {assets && assets.length === 0 && <div className="muted small">这里没有素材</div>}
          <div className="canvas-library-grid">
            {(assets ?? []).map((a) => (
              <AssetTile key={a.id} asset={a} testId="material-tile" />
            ))}
          </div>
        </>
      ) : (
        <div className="material-shelves">
          <div className="catalog-heading">标签</div>
          {catalog && tags.length === 0 && <div className="muted small">还没有带标签的图片</div>}
          {tags.map((t) => (
            <button
              key={t.id}
              className="material-shelf"
              data-testid="material-tag"
              title={t.description}
              onClick={() => open({ kind: 'tags', id: t.id, name: t.name })}
            >
              <span>{t.name}</span>
              <span className="muted">
                {t.count}
                {props.projectId ? ` · 本项目 ${t.projectCount}` : ''}
              </span>
            </button>
          ))}
          <div className="catalog-heading">收藏集</div>
          {catalog && catalog.collections.length === 0 && <div className="muted small">暂无收藏集</div>}
          {(catalog?.collections ?? []).map((c) => (
            <button
              key={c.id}
              className="material-shelf"
              data-testid="material-collection"
              onClick={() => open({ kind: 'collections', id: c.id, name: c.name })}
            >
              <span>{c.name}</span>
            </button>
          ))}
        </div>
      )}
    </aside>
  );
}
