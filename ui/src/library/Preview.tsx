// The large preview the Space key opens: the whole picture (or the video) over the screen. Esc,
// Space again or a click closes it.
import { useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import type { Asset } from '../ipc/types';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';

export function Preview(props: { asset: Asset; onClose: () => void }) {
  const { asset } = props;
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  useModalLayer(box, props.onClose);
  const [broken, setBroken] = useState(false);
  const src = broken ? thumbnailSrc(asset) : (fullSrc(asset) ?? thumbnailSrc(asset));
  return (
    <div
      ref={box}
      className="preview"
      role="dialog"
      aria-modal="true"
      aria-label={`预览 ${asset.name}`}
      data-testid="preview"
      tabIndex={-1}
      onClick={props.onClose}
      onKeyDown={(e) => {
        if (e.key === ' ') {
          e.preventDefault();
          props.onClose();
        }
      }}
    >
      {src && isVideo(asset) && !broken ? (
        <video src={src} controls autoPlay muted onClick={(e) => e.stopPropagation()} onError={() => setBroken(true)} />
      ) : src ? (
        <img src={src} alt={asset.name} onError={() => setBroken(true)} />
      ) : (
        <span className="thumb-ext">{(asset.ext ?? '?').toUpperCase()}</span>
      )}
      <div className="preview-caption">
        <span className="preview-name">{asset.name}</span>
        {asset.width && asset.height ? (
          <span className="muted">
            {asset.width} × {asset.height}
          </span>
        ) : null}
        <span className="muted">Esc 关闭</span>
      </div>
    </div>
  );
}
