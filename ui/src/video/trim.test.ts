import { describe, expect, it } from 'vitest';
import { canTrim, clock, moveEdge, wholeRange } from './trim';

describe('trim range', () => {
  it.each([
    // [range, edge, to, duration, expected]
    [{ start: 0, end: 10 }, 'start', 2.5, 10, { start: 2.5, end: 10 }],
    [{ start: 0, end: 10 }, 'start', -3, 10, { start: 0, end: 10 }],
    [{ start: 0, end: 4 }, 'start', 9, 10, { start: 3.9, end: 4 }],
    [{ start: 2, end: 10 }, 'end', 1, 10, { start: 2, end: 2.1 }],
    [{ start: 2, end: 10 }, 'end', 12, 10, { start: 2, end: 10 }],
    [{ start: 0, end: 1 }, 'end', 0.3333333, 1, { start: 0, end: 0.333 }],
  ] as const)('moves %o %s to %d in %d s', (range, edge, to, duration, expected) => {
    expect(moveEdge(range, edge, to, duration)).toEqual(expected);
  });

  it('offers a trim only for a part of a known video', () => {
    expect(canTrim(wholeRange(8), 8)).toBe(false);
    expect(canTrim({ start: 1, end: 8 }, 8)).toBe(true);
    expect(canTrim({ start: 0, end: 7.5 }, 8)).toBe(true);
    expect(canTrim({ start: 0, end: 0 }, 0)).toBe(false);
    expect(canTrim({ start: 3, end: 3.05 }, 8)).toBe(false);
    expect(canTrim({ start: 0, end: 9 }, 8)).toBe(false);
  });

  it('writes times as minutes and seconds', () => {
    expect(clock(0)).toBe('0:00.00');
    expect(clock(75.25)).toBe('1:15.25');
  });
});
