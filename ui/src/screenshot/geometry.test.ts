import { describe, expect, it } from 'vitest';
import { clampZoom, normalise, pinWindowSize, resizeRect } from './geometry';

describe('selection geometry', () => {
  it('normalises a drag in any direction', () => {
    expect(normalise(50, 40, 10, 20)).toEqual({ x: 10, y: 20, w: 40, h: 20 });
  });
  it.each([
    ['se', 5, 7, { x: 10, y: 10, w: 25, h: 27 }],
    ['nw', 5, 7, { x: 15, y: 17, w: 15, h: 13 }],
    ['n', 0, -10, { x: 10, y: 0, w: 20, h: 30 }],
    ['e', -30, 0, { x: 0, y: 10, w: 10, h: 20 }],
  ] as const)('handle %s moved by %d,%d', (handle, dx, dy, want) => {
    expect(resizeRect({ x: 10, y: 10, w: 20, h: 20 }, handle, dx, dy)).toEqual(want);
  });
});

describe('pin zoom', () => {
  it('keeps zoom between 0.1 and 4', () => {
    expect(clampZoom(0.01)).toBe(0.1);
    expect(clampZoom(9)).toBe(4);
    expect(clampZoom(1.2)).toBe(1.2);
  });
  it('sizes the window from the picture and the tool bar', () => {
    expect(pinWindowSize(300, 200, 1)).toEqual({ width: 300, height: 240 });
    expect(pinWindowSize(300, 200, 2)).toEqual({ width: 600, height: 440 });
    expect(pinWindowSize(1, 1, 1)).toEqual({ width: 180, height: 120 });
  });
});
