// The editor's tools, colours and zoom steps.
import { KIND_TEXT, type MarkKind } from './marks';

export type Tool = 'select' | 'pan' | MarkKind;
export const TOOLS: [Tool, string][] = [
  ['select', '选择'],
  ['pan', '平移'],
  ...(Object.entries(KIND_TEXT) as [MarkKind, string][]),
];
export const COLORS = ['#ff3b30', '#ffcc00', '#34c759', '#0a84ff', '#ffffff', '#000000'];
const ZOOMS = [0.05, 0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 4];

/** The zoom one step in (`1`) or out (`-1`) from `zoom`, among the editor's steps. */
export function zoomStep(zoom: number, dir: 1 | -1): number {
  const i = ZOOMS.findIndex((z) => z >= zoom - 1e-6);
  const at = dir > 0 ? ZOOMS.find((z) => z > zoom + 1e-6) : [...ZOOMS].reverse().find((z) => z < zoom - 1e-6);
  return at ?? ZOOMS[Math.max(0, Math.min(ZOOMS.length - 1, i))];
}
