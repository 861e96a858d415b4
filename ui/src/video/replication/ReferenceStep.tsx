// The first step: the reference video, from a Douyin share, a file of this machine or the library.
import { ErrorLine, BusyBar } from '../../common/ErrorText';
import { useAction } from '../../common/useAction';
import { openDialog, videoReplication } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { SourceMethod } from './model';
import { DouyinSource } from './DouyinSource';
import { LibraryVideos } from './LibraryVideos';
import type { StepProps } from './shared';

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'];

export function ReferenceStep(props: StepProps) {
  const { item, projectId, save } = props;
  const method: SourceMethod = item.sourceMethod ?? 'local';
  const { busy, error, setError, run } = useAction();

  const take = (data: { assetId: string } | { path: string }, sourceMethod: SourceMethod) =>
    run(async () => {
      const ref = await videoReplication({ projectId, action: 'reference', data });
      await save(item, { referenceId: ref.id, sourceMethod, step: 2 });
    });

  const pickFile = async () => {
    const picked = await openDialog({
      title: '选择参考视频',
      multiple: false,
      filters: [{ name: '视频', extensions: VIDEO_EXTENSIONS }],
    }).catch((e) => {
      setError(errorText(e));
      return null;
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await take({ path }, 'local');
  };

  return (
    <div className="rep-step" data-testid="rep-reference">
      <h3>获取参考视频</h3>
      <div className="rep-methods" role="radiogroup" aria-label="获取途径">
        {(
          [
            ['douyin', '抖音分享'],
            ['local', '本机文件'],
            ['library', '素材库视频'],
          ] as const
        ).map(([m, label]) => (
          <label key={m} className="radio">
            <input type="radio" checked={method === m} onChange={() => void save(item, { sourceMethod: m })} />
            {label}
          </label>
        ))}
      </div>
      {method === 'douyin' ? (
        <DouyinSource item={item} projectId={projectId} save={save} />
      ) : method === 'local' ? (
        <button disabled={busy} onClick={() => void pickFile()}>
          选择视频文件…
        </button>
      ) : (
        <LibraryVideos projectId={projectId} busy={busy} onPick={(a) => void take({ assetId: a.id }, 'library')} />
      )}
      {busy && <BusyBar label="正在导入参考视频" />}
      <ErrorLine error={error} />
    </div>
  );
}
