import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { CanvasNode } from '../ipc/types';
import { CanvasContext, type CanvasContextValue } from '../cards/context';
import { NoteBody } from './NoteCard';
import { card } from './testSnapshot';

function setup(payload: object) {
  installTestBackend();
  const saved: Record<string, unknown>[] = [];
  const value: CanvasContextValue = {
    assets: new Map(),
    actions: {
      resized: () => {},
      menu: () => {},
      saveNote: (_n, p) => void saved.push(p),
      renameGroup: () => {},
    },
    showNames: true,
    generation: 0,
  };
  const node = card('n', { payloadJson: JSON.stringify(payload) });
  const view = (n: CanvasNode, key = 0) => (
    <CanvasContext.Provider value={value}>
      <NoteBody key={key} node={n} selected />
    </CanvasContext.Provider>
  );
  const r = render(view(node));
  return { saved, node, rerender: (n: CanvasNode, key = 0) => r.rerender(view(n, key)) };
}

describe('note editor', () => {
  it('writes back the normalised payload with the typed text', () => {
    const { saved } = setup({
      schema_version: 1,
      text: 'a',
      cells: [[{ text: 'a', bold: false, italic: false, align: 'left' }]],
    });
    fireEvent.doubleClick(screen.getByTestId('note-cell'));
    fireEvent.change(screen.getByLabelText('单元格文字'), { target: { value: '<i>b</i>' } });
    expect(saved.at(-1)).toEqual({
      schema_version: 1,
      text: '<i>b</i>',
      note_type: 'text',
      cells: [
        [
          {
            content_type: 'text',
            id: 'cell-0-0',
            text: '<i>b</i>',
            bold: false,
            italic: false,
            align: 'left',
            image_refs: [],
          },
        ],
      ],
      member_ids: [],
      line_height_percent: 165,
    });
    fireEvent.blur(screen.getByLabelText('单元格文字'));
    expect(screen.getByTestId('note-cell').querySelector('i')).toBeNull();
  });

  it('keeps an unsaved edit when the stored payload changes under it, and drops it on reload', () => {
    const { node, rerender } = setup({ schema_version: 1, text: 'a' });
    fireEvent.doubleClick(screen.getByTestId('note-cell'));
    fireEvent.change(screen.getByLabelText('单元格文字'), { target: { value: '我的修改' } });
    fireEvent.blur(screen.getByLabelText('单元格文字'));
    const theirs = { ...node, payloadJson: JSON.stringify({ schema_version: 1, text: '别处的修改' }) };
    rerender(theirs);
    expect(screen.getByTestId('note-cell').textContent).toBe('我的修改');
    rerender(theirs, 1);
    expect(screen.getByTestId('note-cell').textContent).toBe('别处的修改');
  });

  it('shows a workflow section read-only', () => {
    setup({ schema_version: 1, text: '工作流', note_type: 'section', workflow_container: true });
    expect(screen.getByTestId('note-section').textContent).toBe('工作流（工作流分区，只读）');
    fireEvent.doubleClick(screen.getByTestId('note-section').firstElementChild!);
    expect(screen.queryByLabelText('分区标题')).toBeNull();
  });
});
