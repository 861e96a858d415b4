import { describe, expect, it } from 'vitest';
import { elapsedText } from './Elapsed';

describe('elapsedText', () => {
  it('reads minutes and seconds, hours once there are any, and never a negative time', () => {
    const cases: [number, string][] = [
      [0, '0:00'],
      [999, '0:00'],
      [42_000, '0:42'],
      [725_000, '12:05'],
      [3_729_000, '1:02:09'],
      [-5_000, '0:00'],
    ];
    for (const [ms, text] of cases) expect(elapsedText(ms), String(ms)).toBe(text);
  });
});
