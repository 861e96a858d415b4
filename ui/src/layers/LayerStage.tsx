// The layer editor's stage: the document's visible layers, the chosen layer's frame, or what stands
// in for them while the document is read, when it failed, or before the picture is split.
import { ErrorText } from '../common/ErrorText';
import type { Layer, LayerDocument } from './document';
import { LayerPicture } from './LayerPicture';
import { toText } from './text';
import type { LayerRecord } from './useLayerDocument';
import type { useLayerDrag } from './useLayerDrag';

export function LayerStage(props: {
  loaded: LayerRecord['loaded'];
  doc: LayerDocument | null;
  chosen: Layer | null;
  /** The picture itself, shown until it has layers. */
  picture: string | null;
  name: string;
  fonts: string[];
  drag: ReturnType<typeof useLayerDrag>;
  apply: LayerRecord['apply'];
  setSelected: (id: string | null) => void;
}) {
  const { loaded, doc, chosen, picture, drag, apply, fonts } = props;
  const { stageBox, stage, scale, startDrag } = drag;
  return (
    <div
      className="layer-stage-box"
      ref={stageBox}
      onPointerDown={() => props.setSelected(null)}
      onPointerMove={drag.moveDrag}
      onPointerUp={drag.endDrag}
      onPointerCancel={drag.endDrag}
    >
      {!loaded && <span className="muted">正在读取分层工程…</span>}
      {loaded?.error && (
        <p className="error-text">
          读取分层工程失败：
          <ErrorText text={loaded.error} />
        </p>
      )}
      {loaded && !loaded.error && !doc && (
        <div className="layer-empty" data-testid="layer-empty">
          {picture && <img src={picture} alt={props.name} />}
          <p className="muted">这张图片还没有拆分成图层。</p>
        </div>
      )}
      {doc && (
        <div
          ref={stage}
          className="layer-stage"
          data-testid="layer-stage"
          onPointerDown={drag.onStageDown}
          onDoubleClick={drag.onStageDoubleClick}
          style={{ width: doc.width * scale, height: doc.height * scale }}
        >
          {doc.layers.map((l) => (l.visible ? <LayerPicture key={l.id} layer={l} scale={scale} /> : null))}
          {chosen && (
            <div
              className="layer-frame"
              data-testid="layer-frame"
              style={{
                left: chosen.x * scale,
                top: chosen.y * scale,
                width: chosen.width * scale,
                height: chosen.height * scale,
              }}
              onPointerDown={(e) => startDrag(e, chosen, 'move')}
              onDoubleClick={() => apply((d) => toText(d, chosen.id, fonts))}
            >
              <span
                className="layer-handle"
                data-testid="layer-resize"
                aria-label="调整大小"
                onPointerDown={(e) => startDrag(e, chosen, 'resize')}
              />
            </div>
          )}
        </div>
      )}
    </div>
  );
}
