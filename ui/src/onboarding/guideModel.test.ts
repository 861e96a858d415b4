import { describe, expect, it } from 'vitest';
import { isPackFolder, markSeen, newOnboardingId, packPath, seen, SEEN_KEY } from './guideModel';

describe('onboarding guide', () => {
  it.each([
    ['/home/u/Documents/Quorvelle/初始引导', true],
    ['/home/u/Documents/Quorvelle/初始引导/', true],
    ['C:\\Users\\u\\Documents\\Quorvelle\\初始引导', true],
    ['/home/u/Documents/Quorvelle', false],
    ['/home/u/初始引导x', false],
  ])('%s is the pack folder: %s', (path, want) => {
    expect(isPackFolder(path)).toBe(want);
  });

  it('names the sample project onboarding- and a ULID, and opens the picker at the pack', () => {
    expect(newOnboardingId(() => '01J0000000000000000000000A')).toBe('onboarding-01J0000000000000000000000A');
    expect(newOnboardingId()).toMatch(/^onboarding-[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(packPath('/d/Quorvelle/')).toBe('/d/Quorvelle/初始引导');
  });

  it('remembers that it was seen, and asks again where storage fails', () => {
    const m = new Map<string, string>();
    const storage = { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
    expect(seen(storage)).toBe(false);
    markSeen(storage);
    expect(m.get(SEEN_KEY)).toBe('1');
    expect(seen(storage)).toBe(true);
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
    };
    expect(seen(broken)).toBe(false);
  });
});
