// How the grid shows the pictures (thumbnail size, square crops or whole pictures), kept in the
// page's local storage for the next start.
import { useCallback, useState } from 'react';
import { THUMB_DEFAULT, THUMB_MAX, THUMB_MIN } from './grid';
import type { ThumbFit } from './AssetGrid';

export const THUMB_SIZE_KEY = 'quorvelle.thumbSize';
export const THUMB_FIT_KEY = 'quorvelle.thumbFit';
/** One Ctrl+wheel notch. */
export const THUMB_STEP = 16;

export const clampThumb = (n: number) => Math.min(THUMB_MAX, Math.max(THUMB_MIN, Math.round(n)));

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Without storage the choice lasts for this page only.
  }
}

export function storedThumbSize(): number {
  const n = Number(read(THUMB_SIZE_KEY));
  return read(THUMB_SIZE_KEY) !== null && Number.isFinite(n) ? clampThumb(n) : THUMB_DEFAULT;
}

export function storedThumbFit(): ThumbFit {
  return read(THUMB_FIT_KEY) === 'contain' ? 'contain' : 'cover';
}

export function useViewPrefs() {
  const [thumbSize, setSize] = useState(storedThumbSize);
  const [fit, setFitState] = useState(storedThumbFit);
  const setThumbSize = useCallback((next: number | ((n: number) => number)) => {
    setSize((prev) => {
      const value = clampThumb(typeof next === 'function' ? next(prev) : next);
      write(THUMB_SIZE_KEY, String(value));
      return value;
    });
  }, []);
  const setFit = useCallback((value: ThumbFit) => {
    write(THUMB_FIT_KEY, value);
    setFitState(value);
  }, []);
  return { thumbSize, setThumbSize, fit, setFit };
}
