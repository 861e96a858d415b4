import { act, renderHook } from '@testing-library/react';
import type { DragEvent } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { RECORD_TYPE } from '../sourceBrowser/dropRecord';
import { useDropImport } from './useImports';

function dragOf(types: string[]) {
  const prevent = vi.fn();
  const e = {
    dataTransfer: { types, getData: () => '', files: [], dropEffect: 'none' },
    preventDefault: prevent,
  } as unknown as DragEvent;
  return { e, prevent };
}

describe('files dropped on a screen', () => {
  it('leaves a picture from 素材发现, which comes with a file of itself, to that drop area', () => {
    const importBlobs = vi.fn();
    const { result } = renderHook(() => useDropImport(importBlobs, false));
    const picture = dragOf([RECORD_TYPE, 'text/plain', 'Files']);
    const file = dragOf(['Files']);
    act(() => {
      result.current.handlers.onDragEnter(picture.e);
      result.current.handlers.onDragOver(picture.e);
      result.current.handlers.onDrop(picture.e);
    });
    expect(picture.prevent).not.toHaveBeenCalled();
    expect(result.current.dropping).toBe(false);
    act(() => result.current.handlers.onDragEnter(file.e));
    expect(result.current.dropping).toBe(true);
  });
});
