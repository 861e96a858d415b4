import { describe, expect, it } from 'vitest';
import { copySize, MAX_COPY_SIDE } from './stageCopies';

describe('stage copy size', () => {
  it.each([
    ['a split layer fitted into the stage', 4000, 3000, 0.28, 1, { width: 1120, height: 840 }],
    ['a screen of twice the pixels', 4000, 3000, 0.28, 2, { width: 2240, height: 1680 }],
    ['a box too small to see keeps one pixel', 3, 2, 0.01, 1, { width: 1, height: 1 }],
    [
      'a box enlarged past the longest side keeps its shape',
      100_000,
      50_000,
      1,
      1,
      { width: MAX_COPY_SIDE, height: MAX_COPY_SIDE / 2 },
    ],
  ])('%s', (_, width, height, scale, ratio, size) => {
    expect(copySize(width, height, scale, ratio)).toEqual(size);
  });
});
