import { useEffect, useState } from 'react';
import { ErrorLine } from '../../common/ErrorText';
import { errorText } from '../../ipc/transport';
import type { CaseItem } from './model';
import { safeSrc, type Call } from './shared';

/** The case's reference video, checked by the back end before it is shown. */
export function ReferenceVideo(props: { item: CaseItem; call: Call }) {
  const { item, call } = props;
  const [media, setMedia] = useState<{ src: string | null; poster: string | null; error: string | null } | null>(null);
  const id = item.referenceId!;
  useEffect(() => {
    let live = true;
    void Promise.all([
      call<string>('media', { id }).then(
        (p) => ({ src: safeSrc(p), error: null }),
        (e) => ({ src: null, error: errorText(e) }),
      ),
      call<string>('reference-poster', { id }).then(safeSrc, () => null),
    ]).then(([m, poster]) => live && setMedia({ ...m, poster }));
    return () => {
      live = false;
    };
  }, [id, call]);
  return (
    <div className="rep-step" data-testid="rep-video">
      <h3>参考视频{item.reference?.name ? `：${item.reference.name}` : ''}</h3>
      <ErrorLine error={media?.error} alert={false} />
      {media?.src && <video className="rep-video" src={media.src} poster={media.poster ?? undefined} controls muted />}
    </div>
  );
}
