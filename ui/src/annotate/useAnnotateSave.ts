// Keeping the marked-up picture: as a new picture of the library, or aside as a reference for a
// prompt card of the chosen project. The export is the source's own size, made smaller only to fit
// what the library stores.
import { useState } from 'react';
import { notify, reportError } from '../common/notices';
import { openProject } from '../common/pageSession';
import { saveAnnotatedImage, saveAnnotationTemp } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { exportMarked } from './draw';
import { annotationJson, type Mark } from './marks';

export function useAnnotateSave(args: {
  asset: Asset;
  img: HTMLImageElement | null;
  size: { width: number; height: number };
  marks: Mark[];
  /** Where the reference may go; without them it is for the card the editor was opened from. */
  projects?: { id: string; name: string }[];
  onSaved: (a: Asset) => void;
  onUseAsReference: (projectId: string, reference: Asset) => void;
  onClose: () => void;
}) {
  const { asset, img, size, marks } = args;
  const [busy, setBusy] = useState<string | null>(null);
  const [project, setProject] = useState(openProject.get() ?? '');

  const doc = () => annotationJson(marks, size, asset);
  const fileName = `${asset.name}-标注.png`;
  const exported = () => {
    const out = exportMarked(img!, size, marks);
    if (out.width !== size.width) notify(`标注图片超过 50 MiB，已缩小到 ${out.width} × ${out.height} 保存`);
    return out.url;
  };

  const keep = () => {
    if (!img || busy) return;
    setBusy('正在保存…');
    // Let the notice paint before the export holds the page.
    setTimeout(() => {
      saveAnnotatedImage({ dataUrl: exported(), fileName, projectId: openProject.get(), annotationJson: doc() }).then(
        (saved) => {
          notify('已保存到素材库');
          args.onSaved(saved);
          args.onClose();
        },
        (e) => {
          setBusy(null);
          reportError('保存标注失败', e);
        },
      );
    }, 0);
  };

  const toReference = () => {
    if (!img || busy || (args.projects && !project)) return;
    setBusy('正在准备参考图…');
    setTimeout(() => {
      saveAnnotationTemp({ dataUrl: exported(), fileName, annotationJson: doc() }).then(
        (temp) => {
          args.onUseAsReference(project, temp);
          args.onClose();
        },
        (e) => {
          setBusy(null);
          reportError('用作参考失败', e);
        },
      );
    }, 0);
  };

  return { busy, project, setProject, keep, toReference };
}
