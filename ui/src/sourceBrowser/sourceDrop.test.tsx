import { render, screen } from '@testing-library/react';
import type { DragEvent } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { Asset } from '../ipc/types';
import { CapturedLabels } from './CapturedLabels';
import { dragTracker } from './dragState';
import type { DropCommands } from './dropFlow';
import { RECORD_TYPE } from './dropRecord';
import { sourceDropHandlers } from './useSourceDrop';

const ID = 'abcdef0123456789abcdef0123456789';

function dropEvent(data: Record<string, string>, extraTypes: string[] = []) {
  const prevent = vi.fn();
  const e = {
    dataTransfer: {
      types: [...Object.keys(data), ...extraTypes],
      getData: (t: string) => data[t] ?? '',
      files: [],
      dropEffect: 'none',
    },
    clientX: 40,
    clientY: 50,
    preventDefault: prevent,
    stopPropagation: vi.fn(),
  } as unknown as DragEvent;
  return { e, prevent };
}

describe('a drop of a source-browser picture', () => {
  it('shows the finished analysis’s label names on the captured picture’s card, as text', async () => {
    const asset = { id: 'cap1', name: 'extension-image' } as Asset;
    const capture = vi.fn(() => Promise.resolve(asset));
    const release = vi.fn(() => Promise.resolve(null));
    const cmds: DropCommands = {
      claim: () => Promise.resolve(true),
      capture,
      finish: () => Promise.resolve(['天空', '<b>海</b>']),
      release,
    };
    const place = vi.fn(() => Promise.resolve(null));
    const h = sourceDropHandlers({ projectId: 'p1', place }, cmds);
    const record = JSON.stringify({
      version: 1,
      imageUrl: 'https://img.example/a.jpg',
      pageUrl: 'https://img.example/',
      dragId: ID,
    });
    const { e, prevent } = dropEvent({ [RECORD_TYPE]: record });
    expect(h.onDrop(e)).toBe(true);
    expect(prevent).toHaveBeenCalled();
    render(<CapturedLabels assetId="cap1" />);
    expect(await screen.findByText('#天空')).toBeTruthy();
    expect(screen.getByText('#<b>海</b>').querySelector('b')).toBeNull();
    expect(place).toHaveBeenCalledWith(asset, { x: 40, y: 50 });
    expect(capture).toHaveBeenCalledWith({
      imageUrl: 'https://img.example/a.jpg',
      pageUrl: 'https://img.example/',
      projectId: 'p1',
      dragId: ID,
    });
    expect(release).not.toHaveBeenCalled();
  });

  it('leaves drops that carry no record to the area’s other handlers', () => {
    const claim = vi.fn();
    const cmds = { claim, capture: vi.fn(), finish: vi.fn(), release: vi.fn() } as unknown as DropCommands;
    const h = sourceDropHandlers({ projectId: null, place: vi.fn() }, cmds);
    const drops: Record<string, string>[] = [
      { 'text/plain': 'https://img.example/a.jpg' },
      { 'application/x-quorvelle-asset': '{}' },
    ];
    for (const data of drops) {
      const { e, prevent } = dropEvent(data);
      expect(h.onDrop(e)).toBe(false);
      expect(prevent).not.toHaveBeenCalled();
    }
    expect(claim).not.toHaveBeenCalled();
  });
});

describe('a drag over a drop area', () => {
  const record = JSON.stringify({ version: 1, imageUrl: 'https://img.example/a.jpg', pageUrl: 'https://img.example/' });
  const noCalls = { claim: vi.fn(), capture: vi.fn(), finish: vi.fn(), release: vi.fn() } as unknown as DropCommands;

  it('is taken as a source-browser picture by its record or, as plain text, while a drag is reported', () => {
    const h = sourceDropHandlers({ projectId: null, place: vi.fn() }, noCalls);
    // A browser drags a picture out of its page with a file of the picture beside the record.
    const cases: { data: Record<string, string>; files: boolean; reported: boolean; taken: boolean }[] = [
      { data: { [RECORD_TYPE]: record }, files: false, reported: false, taken: true },
      { data: { [RECORD_TYPE]: record, 'text/plain': 'x' }, files: true, reported: false, taken: true },
      { data: { 'text/plain': 'x' }, files: false, reported: true, taken: true },
      { data: { 'text/plain': 'x' }, files: false, reported: false, taken: false },
      { data: { 'text/plain': 'x' }, files: true, reported: true, taken: false },
      { data: {}, files: true, reported: true, taken: false },
    ];
    for (const c of cases) {
      if (c.reported) dragTracker.onDrag({ phase: 'start', id: ID, imageUrl: null });
      const { e, prevent } = dropEvent(c.data, c.files ? ['Files'] : []);
      expect(h.onDragOver(e), JSON.stringify(c)).toBe(c.taken);
      expect(prevent.mock.calls.length > 0, JSON.stringify(c)).toBe(c.taken);
      dragTracker.done();
    }
  });
});
