// The colour chips of one file tile, asked for while the tile is drawn; a failed file offers 重试.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { bucketOf, COLOR_BUCKETS } from '../../common/colorBuckets';
import type { ColorAnswer, ColorQueue } from './colorQueue';
import './colors.css';

export function TileColors(props: { queue: ColorQueue; colorKey: string; path: string }) {
  const { queue, colorKey, path } = props;
  const [answer, setAnswer] = useState<ColorAnswer | undefined>(() => queue.known(colorKey));
  const [round, setRound] = useState(0);
  useEffect(() => queue.want(colorKey, path, setAnswer), [queue, colorKey, path, round]);
  if (!answer) return <div className="tile-colors" aria-hidden />;
  if ('error' in answer)
    return (
      <div className="tile-colors failed" title={answer.error} data-testid="tile-colors-failed">
        <button
          className="link-button"
          data-testid="color-retry"
          onClick={(e) => {
            e.stopPropagation();
            queue.forget(colorKey);
            setAnswer(undefined);
            setRound((r) => r + 1);
          }}
        >
          重试
        </button>
      </div>
    );
  return (
    <div className="tile-colors" data-testid="tile-colors" data-buckets={answer.buckets.join(' ')}>
      {answer.buckets.map((k) => {
        const b = bucketOf(k);
        return b ? <span key={k} className="color-chip" style={{ background: b.hex }} title={b.name} /> : null;
      })}
    </div>
  );
}

/** Which colour the tiles are narrowed to; the chips of all twelve. */
export function ColorFilter(props: { value: string | null; onChange: (bucket: string | null) => void }) {
  return (
    <div className="color-filter" role="group" aria-label="按颜色筛选" data-testid="files-color-filter">
      <button
        aria-pressed={props.value === null}
        className={props.value === null ? 'active' : ''}
        onClick={() => props.onChange(null)}
      >
        全部颜色
      </button>
      {COLOR_BUCKETS.map((b) => (
        <button
          key={b.key}
          className={`color-chip-button${props.value === b.key ? ' active' : ''}`}
          aria-pressed={props.value === b.key}
          aria-label={`只看${b.name}色`}
          title={b.name}
          style={{ background: b.hex }}
          onClick={() => props.onChange(props.value === b.key ? null : b.key)}
        />
      ))}
    </div>
  );
}

/** Re-renders on every colour answer, for a view that filters by colour. */
export function useColorAnswers(queue: ColorQueue): number {
  return useSyncExternalStore(queue.subscribe, queue.version);
}
