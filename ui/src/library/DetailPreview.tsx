// The top of an asset's detail panel: its picture (a video's poster when its thumbnail fails), its
// name with 重命名, and its format, size and times.
import { useState } from 'react';
import type { Asset } from '../ipc/types';
import { useVideoPoster } from '../video/usePoster';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';
import { formatTime } from './detailSections';

function formatSize(n: number | null): string {
  if (n === null) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function DetailPreview(props: { asset: Asset }) {
  const { asset } = props;
  // The address that failed to load; a new one (the file was renamed or replaced) is tried.
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);

  const wanted = isVideo(asset) ? thumbnailSrc(asset) : (fullSrc(asset) ?? thumbnailSrc(asset));
  // A video without a usable thumbnail gets a poster made for it.
  const poster = useVideoPoster(asset, isVideo(asset) && (!wanted || wanted === brokenSrc));
  const src = wanted === brokenSrc ? poster : wanted;

  return (
    <div className="detail-preview">
      {src ? (
        <img
          key={src === poster ? 'poster' : 'thumb'}
          src={src}
          alt={asset.name}
          onError={() => src !== poster && setBrokenSrc(src)}
        />
      ) : (
        <span className="thumb-ext">{(asset.ext ?? '?').toUpperCase()}</span>
      )}
    </div>
  );
}

export function DetailNameRow(props: { asset: Asset; onRename: (a: Asset) => void }) {
  const { asset } = props;
  return (
    <div className="detail-name-row">
      <h3 className="detail-name" data-testid="detail-name" title={asset.name}>
        {asset.name}
      </h3>
      <button onClick={() => props.onRename(asset)}>重命名</button>
    </div>
  );
}

export function DetailMeta(props: { asset: Asset }) {
  const { asset } = props;
  return (
    <dl className="meta">
      <dt>格式</dt>
      <dd>{(asset.ext ?? '—').toUpperCase()}</dd>
      <dt>尺寸</dt>
      <dd>{asset.width && asset.height ? `${asset.width} × ${asset.height}` : '—'}</dd>
      <dt>大小</dt>
      <dd>{formatSize(asset.size)}</dd>
      <dt>导入时间</dt>
      <dd>{formatTime(asset.created_at)}</dd>
      {asset.duration ? (
        <>
          <dt>时长</dt>
          <dd>{asset.duration.toFixed(1)} 秒</dd>
        </>
      ) : null}
    </dl>
  );
}
