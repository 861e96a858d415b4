import { useEffect, useState } from 'react';
import { ErrorLine } from '../../common/ErrorText';
import { videoReplication } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { CaseItem } from './model';
import { safeSrc } from './shared';

/** The case's reference video, checked by the back end before it is shown. */
export function ReferenceVideo(props: { item: CaseItem; projectId: string }) {
  const { item, projectId } = props;
  const [media, setMedia] = useState<{ src: string | null; poster: string | null; error: string | null } | null>(null);
  const id = item.referenceId!;
  useEffect(() => {
    let live = true;
    void Promise.all([
      videoReplication({ projectId, action: 'media', data: { id } }).then(
        (p) => ({ src: safeSrc(p), error: null }),
        (e) => ({ src: null, error: errorText(e) }),
      ),
      videoReplication({ projectId, action: 'reference-poster', data: { id } }).then(safeSrc, () => null),
    ]).then(([m, poster]) => live && setMedia({ ...m, poster }));
    return () => {
      live = false;
    };
  }, [id, projectId]);
  return (
    <div className="rep-step" data-testid="rep-video">
      <h3>参考视频{item.reference?.name ? `：${item.reference.name}` : ''}</h3>
      <ErrorLine error={media?.error} alert={false} />
      {media?.src && <video className="rep-video" src={media.src} poster={media.poster ?? undefined} controls muted />}
    </div>
  );
}
