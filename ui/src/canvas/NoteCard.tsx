// A note's content: a table of cells, a section's label or a bubble. The edit lives here until the
// back end has stored it, so a refused save loses nothing.
import { useState, type DragEvent } from 'react';
import { convertFileSrc } from '../ipc/client';
import type { CanvasNode } from '../ipc/types';
import { useCanvas } from '../cards/context';
import { uuid } from '../common/ids';
import { ASSET_DRAG_TYPE, type DraggedAsset } from '../cards/layout';
import { parsePayload } from '../common/payload';
import {
  addColumn,
  addRow,
  isReadOnlyNote,
  normaliseNote,
  weights,
  withCellText,
  withDroppedImage,
  withSectionLabel,
  type Cell,
  type NotePayload,
} from './notes';

function readDragged(e: DragEvent): DraggedAsset | null {
  const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
  if (!raw) return null;
  try {
    return JSON.parse(raw) as DraggedAsset;
  } catch {
    return null;
  }
}

function CellView(props: {
  cell: Cell;
  editing: boolean;
  readOnly: boolean;
  onEdit: () => void;
  onText: (t: string) => void;
  onDone: () => void;
  onImage: (assetId: string) => void;
}) {
  const { assets } = useCanvas();
  const { cell } = props;
  const pictures = cell.image_refs.map((ref) => {
    const thumb = assets.get(ref.asset_id)?.thumb_path;
    return thumb ? (
      <img key={ref.token} className="cell-picture" src={convertFileSrc(thumb)} alt={ref.token} draggable={false} />
    ) : (
      <span key={ref.token} className="cell-picture missing">
        {ref.token}
      </span>
    );
  });
  return (
    <div
      className={`note-cell align-${cell.align}${cell.bold ? ' bold' : ''}${cell.italic ? ' italic' : ''}`}
      data-testid="note-cell"
      data-cell-id={cell.id}
      onDoubleClick={props.readOnly ? undefined : props.onEdit}
      onDragOver={(e) => {
        if (!props.readOnly && e.dataTransfer.types.includes(ASSET_DRAG_TYPE)) e.preventDefault();
      }}
      onDrop={(e) => {
        const a = readDragged(e);
        if (!a || props.readOnly) return;
        e.preventDefault();
        e.stopPropagation();
        props.onImage(a.id);
      }}
    >
      {props.editing ? (
        <textarea
          className="nodrag nowheel cell-editor"
          aria-label="单元格文字"
          autoFocus
          value={cell.text}
          onChange={(e) => props.onText(e.target.value)}
          onBlur={props.onDone}
          onKeyDown={(e) => {
            if (e.key === 'Escape') props.onDone();
          }}
        />
      ) : cell.content_type === 'image' ? (
        <div className="cell-pictures">{pictures.length > 0 ? pictures : <span className="muted">拖入图片</span>}</div>
      ) : (
        <>
          <span className="cell-text">{cell.text}</span>
          {pictures.length > 0 && <div className="cell-pictures">{pictures}</div>}
        </>
      )}
    </div>
  );
}

export function NoteBody(props: { node: CanvasNode; selected: boolean }) {
  const { actions } = useCanvas();
  const { node } = props;
  const [state, setState] = useState(() => ({
    basis: node.payloadJson,
    draft: normaliseNote(parsePayload(node.payloadJson), uuid),
    dirty: false,
  }));
  const [editing, setEditing] = useState<string | null>(null);
  // A payload stored elsewhere replaces the draft, unless the user has an edit of their own.
  if (state.basis !== node.payloadJson) {
    const mine = JSON.stringify(state.draft) === node.payloadJson;
    setState({
      basis: node.payloadJson,
      draft: mine || !state.dirty ? normaliseNote(parsePayload(node.payloadJson), uuid) : state.draft,
      dirty: mine ? false : state.dirty,
    });
  }
  const p = state.draft;
  const readOnly = isReadOnlyNote(p);
  const change = (next: NotePayload) => {
    setState((s) => ({ ...s, draft: next, dirty: true }));
    actions.saveNote(node, next as unknown as Record<string, unknown>);
  };
  const style = { lineHeight: p.line_height_percent / 100 };

  if (p.note_type === 'section') {
    return (
      <div className="note-section" style={style} data-testid="note-section">
        {editing === 'label' ? (
          <input
            className="nodrag"
            aria-label="分区标题"
            autoFocus
            value={p.text}
            onChange={(e) => change(withSectionLabel(p, e.target.value))}
            onBlur={() => setEditing(null)}
          />
        ) : (
          <div className="section-label" onDoubleClick={readOnly ? undefined : () => setEditing('label')}>
            {p.text || '分区'}
            {readOnly && <span className="muted">（工作流分区，只读）</span>}
          </div>
        )}
      </div>
    );
  }

  const cols = p.cells[0]?.length ?? 1;
  const colW = weights(p.column_widths, cols);
  const rowH = weights(p.row_heights, p.cells.length);
  return (
    <div className={`note-body note-${p.note_type}`} style={style} data-testid="note-body">
      {p.title && <div className="note-title">{p.title}</div>}
      <div
        className="note-grid"
        style={{
          gridTemplateColumns: colW.map((w) => `${w}fr`).join(' '),
          gridTemplateRows: rowH.map((w) => `${w}fr`).join(' '),
        }}
      >
        {p.cells.flatMap((row, r) =>
          row.map((cell, c) => (
            <CellView
              key={cell.id}
              cell={cell}
              readOnly={readOnly}
              editing={editing === cell.id}
              onEdit={() => setEditing(cell.id)}
              onDone={() => setEditing(null)}
              onText={(t) => change(withCellText(p, r, c, t))}
              onImage={(assetId) => change(withDroppedImage(p, r, c, assetId))}
            />
          )),
        )}
      </div>
      {p.note_type === 'bubble' && p.bubble_tail && (
        <span
          className={`bubble-tail tail-${p.bubble_tail.side}`}
          style={
            p.bubble_tail.side === 'top' || p.bubble_tail.side === 'bottom'
              ? { left: `${p.bubble_tail.position}%` }
              : { top: `${p.bubble_tail.position}%` }
          }
        />
      )}
      {props.selected && !readOnly && p.note_type !== 'bubble' && (
        <div className="note-tools nodrag">
          <button onClick={() => change(addRow(p, uuid))}>+ 行</button>
          <button onClick={() => change(addColumn(p, uuid))}>+ 列</button>
        </div>
      )}
    </div>
  );
}
