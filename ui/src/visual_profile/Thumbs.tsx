// The small pictures that back a rule, a theme or a conflict.
import { convertFileSrc } from '../ipc/client';
import type { Asset } from '../ipc/types';

const PICTURE_EXTS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']);

/** The small picture of an asset: its thumbnail, else the stored picture itself. */
function thumbnailSrc(a: Asset): string | null {
  try {
    if (a.thumb_path) return convertFileSrc(a.thumb_path);
    if (a.store_path && PICTURE_EXTS.has((a.ext ?? '').toLowerCase())) return convertFileSrc(a.store_path);
  } catch {
    return null;
  }
  return null;
}

export function Thumbs(props: { ids: string[]; assets: Map<string, Asset>; max?: number; testId?: string }) {
  const ids = props.ids.slice(0, props.max ?? 6);
  if (ids.length === 0) return null;
  return (
    <span className="vp-thumbs" data-testid={props.testId}>
      {ids.map((id, i) => {
        const a = props.assets.get(id);
        const src = a ? thumbnailSrc(a) : null;
        return src ? (
          <img key={`${id}-${i}`} src={src} alt={a?.name ?? ''} title={a?.name ?? id} loading="lazy" />
        ) : (
          <span key={`${id}-${i}`} className="vp-thumb-missing" title={a?.name ?? id}>
            ?
          </span>
        );
      })}
      {props.ids.length > ids.length && <span className="muted">+{props.ids.length - ids.length}</span>}
    </span>
  );
}
