// A library picture beside the canvas (the project's library, the material shelf) that drags onto
// the surface as a card.
import { convertFileSrc } from '../ipc/client';
import type { Asset } from '../ipc/types';
import { ASSET_DRAG_TYPE, type DraggedAsset } from './layout';

export function AssetTile(props: { asset: Asset; testId: string; picked?: boolean; onClick?: () => void }) {
  const a = props.asset;
  return (
    <div
      className={`library-tile${props.picked ? ' picked' : ''}`}
      data-testid={props.testId}
      title={a.name}
      draggable
      onClick={props.onClick}
      onDragStart={(e) => {
        const d: DraggedAsset = { id: a.id, name: a.name, width: a.width, height: a.height };
        e.dataTransfer.setData(ASSET_DRAG_TYPE, JSON.stringify(d));
        e.dataTransfer.effectAllowed = 'copy';
      }}
    >
      {a.thumb_path ? <img src={convertFileSrc(a.thumb_path)} alt={a.name} draggable={false} /> : <span>{a.name}</span>}
    </div>
  );
}
