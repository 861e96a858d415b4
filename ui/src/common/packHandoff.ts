// A pack on its way from the library to a project's canvas, where it becomes a prompt card with
// the pictures as its references. The canvas takes it once, when it opens on that project.
import type { Asset } from '../ipc/types';

export interface PackForCanvas {
  projectId: string;
  prompt: string;
  references: Pick<Asset, 'id' | 'name' | 'width' | 'height'>[];
  /** Files with no library row (a marked-up picture kept aside): references of the card, never cards. */
  loose?: { path: string; name: string; width: number | null; height: number | null }[];
  /** A turn loaded back: the ratio and the engine it ran with. */
  ratio?: string | null;
  provider?: string | null;
}

let waiting: PackForCanvas | null = null;

export function sendPackToCanvas(pack: PackForCanvas): void {
  waiting = pack;
}

/** The pack waiting for this project, given once; a pack for another project is dropped. */
export function takePackFor(projectId: string): PackForCanvas | null {
  const pack = waiting;
  waiting = null;
  return pack?.projectId === projectId ? pack : null;
}
