// 素材库位置: the library moves only through the checked copy of the back end, never by typing a
// folder into the settings record; the new place is used from the next start.
import { useEffect, useState } from 'react';
import { useRestartPrompt } from '../common/RestartPrompt';
import { libraryRoot, migrateLibraryRoot, openDialog } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { onMigrateProgress, type MigrateProgress } from '../files/fileEvents';
import { changedByBackEnd } from './settingsState';
import { ErrorText } from '../common/ErrorText';

const STAGES: Record<string, string> = { images: '图片', layers: '图层文档', thumbnails: '缩略图', db: '数据库' };

/** The line shown for the latest progress event; "copy" counts within the folder last started. */
export function progressText(stage: string, p: MigrateProgress): string {
  const label = `正在复制${STAGES[stage] ?? stage}`;
  return p.total > 0 ? `${label}（${p.done}/${p.total}）` : `${label}…`;
}

export function LibraryRootCard(props: { stored: string | null }) {
  const [root, setRoot] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The last progress line stays after the copy, so the user sees how far it went.
  const [progress, setProgress] = useState<string | null>(null);
  const [moved, setMoved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const restart = useRestartPrompt();

  useEffect(() => {
    libraryRoot().then(setRoot, () => setRoot(null));
  }, []);

  const move = async () => {
    setError(null);
    let target: string | string[] | null;
    try {
      target = await openDialog({ title: '选择新的素材库位置', directory: true, multiple: false });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (typeof target !== 'string' || target === '') return;
    let stage = 'images';
    const seen: string[] = [];
    setBusy(true);
    setProgress('正在准备…');
    const stop = await onMigrateProgress(({ payload }) => {
      if (payload.stage !== 'copy') {
        stage = payload.stage;
        seen.push(STAGES[stage] ?? stage);
      }
      setProgress(progressText(stage, payload));
    }).catch(() => null);
    try {
      await changedByBackEnd(() => migrateLibraryRoot({ newRoot: target }));
      setMoved(target);
      setProgress(`已复制：${seen.join('、')}`);
      setBusy(false);
      await restart.ask(`素材库已复制到 ${target}，重新启动后使用新位置。`);
    } catch (e) {
      setError(errorText(e));
      setProgress(null);
    } finally {
      stop?.();
      setBusy(false);
    }
  };

  const pendingRoot = moved ?? (props.stored && props.stored !== root ? props.stored : null);
  return (
    <div className="setting-row column" data-testid="library-root">
      <span className="setting-text">
        <span>素材库位置</span>
        <small className="muted">
          当前使用：<span data-testid="library-root-current">{root ?? '读取中…'}</span>
        </small>
        {pendingRoot && (
          <small className="muted" data-testid="library-root-next">
            重新启动后使用：{pendingRoot}
          </small>
        )}
      </span>
      <div className="inline-form">
        <button onClick={() => void move()} disabled={busy} data-testid="library-root-move">
          迁移素材库…
        </button>
        {progress && (
          <span className="muted" data-testid="library-root-progress">
            {progress}
          </span>
        )}
        {pendingRoot && !busy && (
          <button onClick={() => void restart.ask(`重新启动后使用 ${pendingRoot} 中的素材库。`)}>重新启动</button>
        )}
      </div>
      {error && (
        <div className="error-box" data-testid="library-root-error">
          <ErrorText text={error} />
        </div>
      )}
      {restart.element}
    </div>
  );
}
