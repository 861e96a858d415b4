import { describe, expect, it } from 'vitest';
import { currentSection } from './SettingsIndex';

describe('the section being read', () => {
  const tops = (...t: number[]) => t.map((top, i) => ({ id: `s${i}`, top }));
  const view = { top: 100, bottom: 900, atEnd: false };

  it('is the last section whose top has passed the reading line, and at the end the one asked for', () => {
    const table: [string, ReturnType<typeof tops>, typeof view, string | null, string | null][] = [
      ['at the top of the page', tops(100, 600, 1400), view, null, 's0'],
      ['a section just under the line counts', tops(-400, 120, 900), view, null, 's1'],
      ['one well below the line does not', tops(-400, 300, 900), view, null, 's0'],
      ['scrolled past every top but the last', tops(-2000, -900, 40), view, null, 's2'],
      ['the end: the section asked for, in view', tops(-900, 400, 700), { ...view, atEnd: true }, 's1', 's1'],
      ['the end: the one asked for is out of view', tops(-900, -300, 700), { ...view, atEnd: true }, 's1', 's2'],
      ['the end: nothing asked for', tops(-900, 400, 700), { ...view, atEnd: true }, null, 's2'],
      ['no sections', [], view, null, null],
    ];
    for (const [what, t, v, asked, want] of table) expect([what, currentSection(t, v, asked)]).toEqual([what, want]);
  });
});
