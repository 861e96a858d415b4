import { memo, useEffect, useState } from 'react';
import type { Layer } from './document';
import { textDataUrl } from './render';
import { copySize, stageCopy } from './stageCopies';

/** One layer on the stage, shown from a copy at its size on screen; an edit of another layer leaves it be. */
export const LayerPicture = memo(function LayerPicture(props: { layer: Layer; scale: number }) {
  const { layer: l, scale } = props;
  const src = l.text ? textDataUrl(l.text) : l.dataUrl;
  const size = copySize(l.width, l.height, scale, window.devicePixelRatio || 1);
  const [copy, setCopy] = useState<string | null>(null);
  useEffect(() => {
    if (!src) return;
    let live = true;
    // The last copy stays on screen until the new one is ready.
    stageCopy(src, size.width, size.height).then(
      (url) => live && setCopy(url),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [src, size.width, size.height]);
  return (
    <img
      src={copy ?? undefined}
      alt=""
      draggable={false}
      data-layer-id={l.id}
      className="layer-img"
      style={{
        left: l.x * scale,
        top: l.y * scale,
        width: l.width * scale,
        height: l.height * scale,
        opacity: l.opacity,
      }}
    />
  );
});
