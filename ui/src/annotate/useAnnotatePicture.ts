// The picture being marked up and its zoom. The pixels come from the back end as a data URL, so
// the canvas is never tainted; once read, the picture is fitted into the window.
import { useEffect, useState, type RefObject } from 'react';
import { readImageDataUrl } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import { cannotAnnotate } from './marks';
import { zoomStep } from './tools';

export function useAnnotatePicture(asset: Asset, scroller: RefObject<HTMLDivElement | null>) {
  const refused = cannotAnnotate(asset);
  const [loaded, setLoaded] = useState<{ img: HTMLImageElement | null; error: string | null } | null>(
    refused ? { img: null, error: refused } : null,
  );
  const [zoom, setZoom] = useState(1);

  useEffect(() => {
    if (refused) return;
    let live = true;
    readImageDataUrl(asset.store_path!).then(
      (url) => {
        const el = new Image();
        el.onload = () => {
          if (!live) return;
          setLoaded({ img: el, error: null });
          // Fit the picture into the window at first.
          const box = scroller.current?.getBoundingClientRect();
          if (box) setZoom(Math.min(1, (box.width - 24) / el.naturalWidth, (box.height - 24) / el.naturalHeight));
        };
        el.onerror = () => live && setLoaded({ img: null, error: '图片无法解码' });
        el.src = url;
      },
      (e) => live && setLoaded({ img: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.store_path, refused, scroller]);

  const img = loaded?.img ?? null;
  const size = img ? { width: img.naturalWidth, height: img.naturalHeight } : { width: 1, height: 1 };
  const zoomBy = (dir: 1 | -1) => setZoom(zoomStep(zoom, dir));
  return { loaded, img, size, zoom, zoomBy };
}
