import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { CanvasNode, CanvasSnapshot } from '../ipc/types';
import { card } from './testSnapshot';
import { useCanvasRecords } from './useCanvasRecords';

const project = {
  id: 'p',
  name: 'board',
  provisional: false,
} as unknown as Parameters<typeof useCanvasRecords>[0];

const snapshotOf = (nodes: CanvasNode[]): CanvasSnapshot => ({
  canvas: { projectId: 'p', draftJson: '{"schema_version":1}', createdAt: 0, updatedAt: 0 },
  threads: [],
  nodes,
  groups: [],
  groupItems: [],
  edges: [],
  view: null,
});

describe('reading the canvas again', () => {
  // A read answered with what was stored before a card made here meanwhile (the person's undo
  // making a removed card again) must not take that card off the surface.
  it.each(['refresh', 'reload'] as const)('%s keeps a card made while the read was on its way', async (how) => {
    const stored: CanvasNode[] = [card('a')];
    const pending: (() => void)[] = [];
    installTestBackend({
      // Each read answers with what was stored when it arrived, once let go.
      project_canvas_get: () => {
        const then = snapshotOf([...stored]);
        return new Promise((resolve) => pending.push(() => resolve(then)));
      },
    });
    const { result } = renderHook(() => useCanvasRecords(project, snapshotOf([card('a')])));
    let done: Promise<void> | undefined;
    act(() => {
      done = how === 'refresh' ? result.current.refresh() : (result.current.reload(), undefined);
    });
    const made = card('b', { x: 300 });
    stored.push(made);
    act(() => result.current.putNode(made));
    // The first read, sent before the card was made, comes back without it.
    await act(async () => pending.shift()!());
    // Read again: this one has it.
    await act(async () => {
      while (pending.length > 0) pending.shift()!();
      await done;
    });
    await act(async () => {});
    expect(result.current.el.nodes.map((n) => n.id).sort()).toEqual(['a', 'b']);
    expect(result.current.snapRef.current.nodes.map((n) => n.id).sort()).toEqual(['a', 'b']);
  });

  it('draws a read over changes that keep overtaking it after a few tries', async () => {
    let reads = 0;
    installTestBackend({ project_canvas_get: () => (reads++, snapshotOf([card('a')])) });
    const { result } = renderHook(() => useCanvasRecords(project, snapshotOf([])));
    await act(async () => {
      const p = result.current.refresh();
      // A change lands during every read.
      for (let i = 0; i < 20; i++) {
        result.current.update((s) => ({ ...s }));
        await Promise.resolve();
      }
      await p;
    });
    expect(reads).toBeLessThanOrEqual(5);
    expect(result.current.snapRef.current.nodes.map((n) => n.id)).toEqual(['a']);
  });
});
