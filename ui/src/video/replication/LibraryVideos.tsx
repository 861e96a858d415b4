// The library's videos to take a reference from, searched and read a page at a time.
import { useCallback, useEffect, useState } from 'react';
import { ErrorLine } from '../../common/ErrorText';
import { videoReplication } from '../../ipc/commands';
import type { Asset } from '../../ipc/types';
import { errorText } from '../../ipc/transport';
import { safeSrc } from './shared';

const PAGE = 40;

export function LibraryVideos(props: { projectId: string; busy: boolean; onPick: (a: Asset) => void }) {
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState<{ query: string; assets: Asset[]; more: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { projectId } = props;

  const load = useCallback(
    async (q: string, offset: number) => {
      try {
        const got = await videoReplication({ projectId, action: 'sources', data: { query: q, offset } });
        setPages((p) => ({
          query: q,
          assets: offset > 0 && p?.query === q ? [...p.assets, ...got] : got,
          more: got.length === PAGE,
        }));
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [projectId],
  );

  useEffect(() => {
    const t = setTimeout(() => void load(query, 0), 200);
    return () => clearTimeout(t);
  }, [query, load]);

  return (
    <div className="rep-sources">
      <input placeholder="搜索素材库视频" value={query} onChange={(e) => setQuery(e.target.value)} />
      <ErrorLine error={error} alert={false} />
      {pages && pages.assets.length === 0 && <p className="muted">素材库中没有找到视频</p>}
      <ul>
        {pages?.assets.map((a) => (
          <li key={a.id}>
            <button disabled={props.busy} onClick={() => props.onPick(a)} title={a.name}>
              {a.thumb_path && <img src={safeSrc(a.thumb_path) ?? undefined} alt="" />}
              <span>{a.name}</span>
            </button>
          </li>
        ))}
      </ul>
      {pages?.more && <button onClick={() => void load(pages.query, pages.assets.length)}>更多</button>}
    </div>
  );
}
