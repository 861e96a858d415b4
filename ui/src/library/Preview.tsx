// The large preview the Space key opens: the whole picture (or the video) over the screen. The
// arrow keys go to the next or previous picture; Esc, Space again or a click closes it.
import { useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import type { Asset } from '../ipc/types';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';

const STEPS: Record<string, 1 | -1> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function Preview(props: { asset: Asset; onStep: (delta: 1 | -1) => void; onClose: () => void }) {
  const { asset } = props;
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  useModalLayer(box, props.onClose);
  // Which picture failed to load in full: the next one starts afresh.
  const [brokenId, setBrokenId] = useState<string | null>(null);
  const broken = brokenId === asset.id;
  const setBroken = () => setBrokenId(asset.id);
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
        } else if (STEPS[e.key] && !(e.target instanceof HTMLVideoElement)) {
          e.preventDefault();
          props.onStep(STEPS[e.key]);
        }
      }}
    >
      {src && isVideo(asset) && !broken ? (
        <video src={src} controls autoPlay muted onClick={(e) => e.stopPropagation()} onError={setBroken} />
      ) : src ? (
        <img src={src} alt={asset.name} onError={setBroken} />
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
