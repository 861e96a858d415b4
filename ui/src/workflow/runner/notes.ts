// The note cells a workflow card reads and writes, on the payload as stored: unknown keys and the
// note's other cells stay as they are.
import { list, obj, parsePayload, str } from '../../common/payload';

export type RawCell = Record<string, unknown>;
export type RawNote = Record<string, unknown> & { cells: RawCell[][] };

export function readNote(payloadJson: string): RawNote {
  const p = parsePayload(payloadJson) ?? {};
  const cells = list(p.cells)
    .filter(Array.isArray)
    .map((row) => (row as unknown[]).map((c) => obj(c) ?? {}));
  return { ...p, cells };
}

export const cellText = (c: RawCell) => str(c.text) ?? '';
export const cellImages = (c: RawCell) =>
  list(c.image_refs)
    .map((r) => str(obj(r)?.asset_id))
    .filter((x): x is string => !!x);

export function findCell(p: RawNote, cellId: string): { r: number; c: number } | null {
  for (let r = 0; r < p.cells.length; r++) {
    const c = p.cells[r].findIndex((x) => x.id === cellId);
    if (c >= 0) return { r, c };
  }
  return null;
}

const blankCell = (id: string): RawCell => ({
  content_type: 'text',
  id,
  text: '',
  bold: false,
  italic: false,
  align: 'left',
  image_refs: [],
});

/** The note's plain text follows its cells: a tab between cells, a line feed between rows. */
const withText = (p: RawNote): RawNote => ({
  ...p,
  text: p.cells.map((row) => row.map(cellText).join('\t')).join('\n'),
});

function grownWeights(v: unknown, count: number): unknown {
  if (!Array.isArray(v)) return v;
  const given = v as unknown[];
  const ok = given.length === count && given.every((w) => typeof w === 'number' && w > 0);
  return [...(ok ? given : Array<number>(count).fill(1)), 1];
}

/** Adds a row (or a column) of blank cells; answers the note and the new cells' ids. */
export function appendAxis(p: RawNote, axis: 'row' | 'column', makeId: () => string): { note: RawNote; ids: string[] } {
  if (axis === 'row') {
    const row = Array.from({ length: p.cells[0]?.length ?? 1 }, () => blankCell(makeId()));
    const note: RawNote = { ...p, cells: [...p.cells, row] };
    if ('row_heights' in p) note.row_heights = grownWeights(p.row_heights, p.cells.length);
    return { note: withText(note), ids: row.map((c) => c.id as string) };
  }
  const added = p.cells.map(() => blankCell(makeId()));
  const note: RawNote = { ...p, cells: p.cells.map((row, i) => [...row, added[i]]) };
  if ('column_widths' in p) note.column_widths = grownWeights(p.column_widths, p.cells[0]?.length ?? 0);
  return { note: withText(note), ids: added.map((c) => c.id as string) };
}

/** Writes a cell: its text, and its pictures as "@图片k" tokens that the text carries. */
export function writeCell(p: RawNote, at: { r: number; c: number }, text: string, assetIds: string[]): RawNote {
  const cells = p.cells.map((row, ri) =>
    ri !== at.r
      ? row
      : row.map((cell, ci) => {
          if (ci !== at.c) return cell;
          const image_refs = assetIds.map((asset_id, i) => ({ asset_id, token: `@图片${i + 1}` }));
          const tokens = image_refs.map((x) => x.token).join(' ');
          const body = cell.content_type === 'image' ? tokens : [text, tokens].filter((t) => t !== '').join(' ');
          return { ...cell, text: body, image_refs };
        }),
  );
  return withText({ ...p, cells });
}
