// Note payloads as the page writes them: a payload is normalised before it is edited and written
// back in that form; new notes, cells and pictures get their everyday values.
import { list, obj, str } from '../common/payload';

export type NoteType = 'text' | 'images' | 'section' | 'bubble';
export type Align = 'left' | 'center' | 'right';

export interface ImageRef {
  asset_id: string;
  token: string;
}

export interface Cell {
  content_type: 'text' | 'image';
  id: string;
  text: string;
  bold: boolean;
  italic: boolean;
  align: Align;
  image_refs: ImageRef[];
  generation_ref?: { session_node_id: string; output_node_id?: string | null };
}

export interface NotePayload {
  schema_version: 1;
  text: string;
  note_type: NoteType;
  cells: Cell[][];
  member_ids: string[];
  artboard?: { base_asset_id: string | null };
  line_height_percent: number;
  bubble_tail?: { side: 'top' | 'right' | 'bottom' | 'left'; position: number };
  title?: string;
  column_widths?: number[];
  row_heights?: number[];
  workflow_container?: true;
}

export const DEFAULT_LINE_HEIGHT = 165;
export const LINE_HEIGHT_MIN = 100;
export const LINE_HEIGHT_MAX = 300;
const NEW_BUBBLE_TAIL = { side: 'bottom', position: 25 } as const;

export function newCell(id: string, text = ''): Cell {
  return { content_type: 'text', id, text, bold: false, italic: false, align: 'left', image_refs: [] };
}

function readCell(v: unknown, r: number, c: number, imagesCard: boolean): Cell {
  const o = obj(v);
  const id = str(o?.id) ?? `cell-${r}-${c}`;
  if (!o) return newCell(id);
  const type = o.content_type === 'image' || o.content_type === 'text' ? o.content_type : imagesCard ? 'image' : 'text';
  const align = o.align === 'center' || o.align === 'right' ? o.align : 'left';
  const refs = list(o.image_refs)
    .map(obj)
    .filter((x) => x !== null && typeof x.asset_id === 'string' && typeof x.token === 'string')
    .map((x) => ({ asset_id: x!.asset_id as string, token: x!.token as string }));
  const cell: Cell = {
    content_type: type,
    id,
    text: str(o.text) ?? '',
    bold: o.bold === true,
    italic: o.italic === true,
    align,
    image_refs: refs,
  };
  const gen = obj(o.generation_ref);
  if (gen && typeof gen.session_node_id === 'string') {
    cell.generation_ref = { session_node_id: gen.session_node_id };
    if (typeof gen.output_node_id === 'string') cell.generation_ref.output_node_id = gen.output_node_id;
  }
  return cell;
}

/** The payload in the one form the editors work on; `makeId` names the cells it has to add. */
export function normaliseNote(payload: unknown, makeId: () => string): NotePayload {
  const p = obj(payload) ?? {};
  const text = str(p.text) ?? '';
  const t = p.note_type;
  const noteType: NoteType = t === 'images' || t === 'section' || t === 'bubble' ? t : 'text';
  let cells: Cell[][] = [];
  if (noteType !== 'section') {
    cells = list(p.cells)
      .filter(Array.isArray)
      .map((row, r) => (row as unknown[]).map((c, ci) => readCell(c, r, ci, noteType === 'images')));
    if (cells.length === 0 || cells.every((row) => row.length === 0)) cells = [[newCell(makeId(), text)]];
  }
  const lh = p.line_height_percent;
  const out: NotePayload = {
    schema_version: 1,
    text,
    note_type: noteType,
    cells,
    member_ids: list(p.member_ids).filter((x): x is string => typeof x === 'string'),
    line_height_percent:
      typeof lh === 'number' && Number.isInteger(lh)
        ? Math.min(LINE_HEIGHT_MAX, Math.max(LINE_HEIGHT_MIN, lh))
        : DEFAULT_LINE_HEIGHT,
  };
  const artboard = obj(p.artboard);
  if (noteType === 'section' && artboard) out.artboard = { base_asset_id: str(artboard.base_asset_id) };
  if (noteType === 'bubble') {
    const tail = obj(p.bubble_tail);
    const side = tail?.side;
    const pos = tail?.position;
    out.bubble_tail =
      tail && (side === 'top' || side === 'right' || side === 'bottom' || side === 'left') && typeof pos === 'number'
        ? { side, position: Math.min(100, Math.max(0, Math.round(pos))) }
        : { ...NEW_BUBBLE_TAIL };
  }
  if (typeof p.title === 'string') out.title = p.title;
  if (Array.isArray(p.column_widths)) out.column_widths = p.column_widths as number[];
  if (Array.isArray(p.row_heights)) out.row_heights = p.row_heights as number[];
  if (noteType === 'section' && p.workflow_container === true) out.workflow_container = true;
  return out;
}

/** Sections made by the workflow carry a key the note command refuses: they are shown, not edited. */
export function isReadOnlyNote(p: NotePayload): boolean {
  return p.workflow_container === true;
}

/** The weights of a row or column list, all 1 when they do not fit the table. */
export function weights(given: number[] | undefined, count: number): number[] {
  if (!given || given.length !== count || given.some((w) => typeof w !== 'number' || !(w > 0))) {
    return Array<number>(count).fill(1);
  }
  return given;
}

/** The note's plain text: cells of a row joined by a tab, rows by a line feed. */
export function textOfCells(cells: Cell[][]): string {
  return cells.map((row) => row.map((c) => c.text).join('\t')).join('\n');
}

export function newNote(type: NoteType, makeId: () => string, members: string[] = []): NotePayload {
  const base: NotePayload = {
    schema_version: 1,
    text: '',
    note_type: type,
    cells: type === 'section' ? [] : [[newCell(makeId())]],
    member_ids: type === 'section' ? members : [],
    line_height_percent: DEFAULT_LINE_HEIGHT,
  };
  if (type === 'images') base.cells[0][0].content_type = 'image';
  if (type === 'bubble') base.bubble_tail = { ...NEW_BUBBLE_TAIL };
  return base;
}

/** Writes one cell's new text; the note's text follows its cells (a section keeps its label). */
export function withCellText(p: NotePayload, r: number, c: number, text: string): NotePayload {
  const cells = p.cells.map((row, ri) =>
    ri === r ? row.map((cell, ci) => (ci === c ? { ...cell, text } : cell)) : row,
  );
  return { ...p, cells, text: textOfCells(cells) };
}

export function withSectionLabel(p: NotePayload, text: string): NotePayload {
  return { ...p, text };
}

export function addRow(p: NotePayload, makeId: () => string): NotePayload {
  const cols = p.cells[0]?.length ?? 1;
  const cells = [...p.cells, Array.from({ length: cols }, () => newCell(makeId()))];
  const out = { ...p, cells, text: textOfCells(cells) };
  if (out.row_heights) out.row_heights = [...weights(out.row_heights, p.cells.length), 1];
  return out;
}

export function addColumn(p: NotePayload, makeId: () => string): NotePayload {
  const cols = p.cells[0]?.length ?? 0;
  const cells = p.cells.map((row) => [...row, newCell(makeId())]);
  const out = { ...p, cells, text: textOfCells(cells) };
  if (out.column_widths) out.column_widths = [...weights(out.column_widths, cols), 1];
  return out;
}

/** A picture dropped into a cell: the next "@图片N" of that cell, which its text then carries. */
export function withDroppedImage(p: NotePayload, r: number, c: number, assetId: string): NotePayload {
  const cells = p.cells.map((row, ri) =>
    ri !== r
      ? row
      : row.map((cell, ci) => {
          if (ci !== c) return cell;
          const token = `@图片${cell.image_refs.length + 1}`;
          const image_refs = [...cell.image_refs, { asset_id: assetId, token }];
          const text =
            cell.content_type === 'image'
              ? image_refs.map((x) => x.token).join(' ')
              : cell.text
                ? `${cell.text} ${token}`
                : token;
          return { ...cell, image_refs, text };
        }),
  );
  return { ...p, cells, text: textOfCells(cells) };
}
