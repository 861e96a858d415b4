// The in and out points of a trim: kept inside the video and apart by at least a tenth of a second,
// so that the back end's range check never sees a range the scrubber could not have shown.
export const MIN_LENGTH = 0.1;

export interface Range {
  start: number;
  end: number;
}

const round = (t: number) => Math.round(t * 1000) / 1000;

/** Moves one end of the range to `t`; the other end stays unless the two would cross. */
export function moveEdge(range: Range, edge: 'start' | 'end', t: number, duration: number): Range {
  if (!(duration > 0)) return { start: 0, end: 0 };
  const gap = Math.min(MIN_LENGTH, duration);
  if (edge === 'start') {
    const start = round(Math.min(Math.max(0, t), range.end - gap));
    return { start: Math.max(0, start), end: range.end };
  }
  const end = round(Math.max(Math.min(duration, t), range.start + gap));
  return { start: range.start, end: Math.min(duration, end) };
}

/** The range a freshly opened video starts with: all of it. */
export const wholeRange = (duration: number): Range => ({ start: 0, end: duration > 0 ? round(duration) : 0 });

export const canTrim = (r: Range, duration: number) =>
  duration > 0 && r.start >= 0 && r.end <= duration + 0.001 && r.end - r.start >= Math.min(MIN_LENGTH, duration) - 1e-9
    ? !(r.start === 0 && Math.abs(r.end - duration) < 0.001)
    : false;

/** 75.25 s reads "1:15.25". */
export function clock(t: number): string {
  const s = Math.max(0, t);
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest.toFixed(2).padStart(5, '0')}`;
}
