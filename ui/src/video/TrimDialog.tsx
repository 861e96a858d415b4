// 裁剪: the in and out points on a scrubber under the video, then either a new "-裁剪" asset or,
// once confirmed, the asset's own file replaced.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { Modal } from '../common/Modal';
import { Elapsed } from '../common/Elapsed';
import { notify } from '../common/notices';
import { convertFileSrc } from '../ipc/client';
import { trimVideo } from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { canTrim, clock, moveEdge, wholeRange, type Range } from './trim';
import { useVideoPoster } from './usePoster';
import './video.css';
import { ErrorText } from '../common/ErrorText';

type Stage = { kind: 'edit' } | { kind: 'confirm' } | { kind: 'running'; since: number; overwrite: boolean };

function fileSrc(path: string | null): string | null {
  if (!path) return null;
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

export function TrimDialog(props: {
  asset: Asset;
  projectId: string | null;
  onDone: (a: Asset) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  const video = useRef<HTMLVideoElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const [duration, setDuration] = useState(asset.duration ?? 0);
  const [range, setRange] = useState<Range>(() => wholeRange(asset.duration ?? 0));
  const [playhead, setPlayhead] = useState(0);
  const [stage, setStage] = useState<Stage>({ kind: 'edit' });
  const [error, setError] = useState<string | null>(null);
  const poster = useVideoPoster(asset, !asset.thumb_path);
  const running = stage.kind === 'running';

  const seek = useCallback((t: number) => {
    setPlayhead(t);
    if (video.current) video.current.currentTime = t;
  }, []);

  const move = (edge: 'start' | 'end', t: number) => {
    const next = moveEdge(range, edge, t, duration);
    setRange(next);
    seek(next[edge]);
  };

  const timeAt = (clientX: number) => {
    const box = track.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return 0;
    return (Math.min(Math.max(clientX - box.left, 0), box.width) / box.width) * duration;
  };

  const dragHandle = (edge: 'start' | 'end') => (e: PointerEvent<HTMLDivElement>) => {
    if (running) return;
    e.preventDefault();
    e.stopPropagation();
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    el.focus();
    let current = range;
    const onMove = (ev: globalThis.PointerEvent) => {
      current = moveEdge(current, edge, timeAt(ev.clientX), duration);
      setRange(current);
      seek(current[edge]);
    };
    const onUp = () => {
      el.removeEventListener('pointermove', onMove);
      el.removeEventListener('pointerup', onUp);
      el.removeEventListener('pointercancel', onUp);
    };
    el.addEventListener('pointermove', onMove);
    el.addEventListener('pointerup', onUp);
    el.addEventListener('pointercancel', onUp);
  };

  const handleKeys = (edge: 'start' | 'end') => (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 1 : 0.1;
    const at = range[edge];
    const to =
      e.key === 'ArrowLeft' || e.key === 'ArrowDown'
        ? at - step
        : e.key === 'ArrowRight' || e.key === 'ArrowUp'
          ? at + step
          : e.key === 'Home'
            ? 0
            : e.key === 'End'
              ? duration
              : null;
    if (to === null || running) return;
    e.preventDefault();
    move(edge, to);
  };

  // Playing the chosen part stops at the out point.
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const onTime = () => {
      setPlayhead(v.currentTime);
      if (!v.paused && v.currentTime >= range.end) v.pause();
    };
    v.addEventListener('timeupdate', onTime);
    return () => v.removeEventListener('timeupdate', onTime);
  }, [range.end]);

  const run = async (overwrite: boolean) => {
    if (!asset.store_path) return;
    setError(null);
    setStage({ kind: 'running', since: Date.now(), overwrite });
    try {
      const made = await trimVideo({
        sourcePath: asset.store_path,
        start: range.start,
        end: range.end,
        overwrite,
        projectId: props.projectId,
      });
      notify(overwrite ? `已裁剪「${made.name}」` : `已保存为新视频「${made.name}」`);
      props.onDone(made);
    } catch (e) {
      setError(errorText(e));
      setStage({ kind: 'edit' });
    }
  };

  const pct = (t: number) => (duration > 0 ? `${(t / duration) * 100}%` : '0%');
  const ok = canTrim(range, duration) && !!asset.store_path;
  const src = fileSrc(asset.store_path);

  return (
    <Modal
      title={`裁剪视频：${asset.name}`}
      testId="trim-dialog"
      onClose={running ? undefined : props.onClose}
      actions={
        stage.kind === 'confirm' ? (
          <>
            <button autoFocus onClick={() => setStage({ kind: 'edit' })}>
              返回
            </button>
            <button className="danger" onClick={() => void run(true)}>
              确认覆盖
            </button>
          </>
        ) : (
          <>
            <button disabled={running} onClick={props.onClose}>
              取消
            </button>
            <button className="danger" disabled={!ok || running} onClick={() => setStage({ kind: 'confirm' })}>
              覆盖原视频
            </button>
            <button className="primary" disabled={!ok || running} onClick={() => void run(false)}>
              保存为新视频
            </button>
          </>
        )
      }
    >
      <div className="trim">
        {src ? (
          <video
            ref={video}
            className="trim-video"
            src={src}
            poster={poster ?? undefined}
            controls
            muted
            preload="metadata"
            data-testid="trim-video"
            onLoadedMetadata={(e) => {
              const d = e.currentTarget.duration;
              if (Number.isFinite(d) && d > 0 && Math.abs(d - duration) > 0.001) {
                setDuration(d);
                setRange(wholeRange(d));
              }
            }}
          />
        ) : (
          <p className="error-text">这个视频没有可读的文件</p>
        )}
        <div
          className="trim-track"
          ref={track}
          data-testid="trim-track"
          onPointerDown={(e) => !running && seek(timeAt(e.clientX))}
        >
          <div className="trim-kept" style={{ left: pct(range.start), width: pct(range.end - range.start) }} />
          <div className="trim-playhead" style={{ left: pct(playhead) }} />
          {(['start', 'end'] as const).map((edge) => (
            <div
              key={edge}
              className={`trim-handle ${edge}`}
              role="slider"
              tabIndex={0}
              aria-label={edge === 'start' ? '入点' : '出点'}
              aria-valuemin={0}
              aria-valuemax={duration}
              aria-valuenow={range[edge]}
              aria-valuetext={clock(range[edge])}
              style={{ left: pct(range[edge]) }}
              onPointerDown={dragHandle(edge)}
              onKeyDown={handleKeys(edge)}
            />
          ))}
        </div>
        <div className="trim-times">
          <span data-testid="trim-in">入点 {clock(range.start)}</span>
          <button disabled={running} onClick={() => move('start', playhead)}>
            设为入点
          </button>
          <span data-testid="trim-length">保留 {clock(range.end - range.start)}</span>
          <button disabled={running} onClick={() => move('end', playhead)}>
            设为出点
          </button>
          <span data-testid="trim-out">出点 {clock(range.end)}</span>
        </div>
        {stage.kind === 'confirm' && (
          <p className="trim-warning" role="alert">
            裁剪后的视频将替换「{asset.name}」的原文件，原文件不会保留。确定覆盖吗？
          </p>
        )}
        {running && (
          <div className="trim-progress" role="status" data-testid="trim-progress">
            <div className="bar indeterminate">
              <div className="bar-fill" />
            </div>
            <span>
              {stage.overwrite ? '正在裁剪并覆盖原视频…' : '正在裁剪为新视频…'} <Elapsed since={stage.since} />
            </span>
          </div>
        )}
        {error && (
          <p className="error-text" role="alert" data-testid="trim-error">
            <ErrorText text={error} />
          </p>
        )}
      </div>
    </Modal>
  );
}
