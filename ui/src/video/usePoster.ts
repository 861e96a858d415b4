import { useEffect, useState } from 'react';
import { convertFileSrc } from '../ipc/client';
import { videoPoster } from '../ipc/commands';
import type { Asset } from '../ipc/types';

/**
 * A picture for a video that has none (no thumbnail, or one whose file is gone): the back end makes
 * it once and records it. `wanted` is false while the asset's own thumbnail is fine.
 */
export function useVideoPoster(asset: Asset, wanted: boolean): string | null {
  const key = `${asset.id}\n${asset.store_path ?? ''}`;
  const [made, setMade] = useState<{ key: string; src: string | null } | null>(null);
  const path = asset.store_path;
  useEffect(() => {
    if (!wanted || !path) return;
    let live = true;
    videoPoster({ sourcePath: path }).then(
      (p) => live && setMade({ key, src: p ? convertFileSrc(p) : null }),
      () => live && setMade({ key, src: null }),
    );
    return () => {
      live = false;
    };
  }, [wanted, path, key]);
  return wanted && made?.key === key ? made.src : null;
}
