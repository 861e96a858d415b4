// Refusals about an outside file that changed on disk point to 外部引用 of the open canvas: a
// notice naming it offers to open that list while a canvas is open.
import { Store } from './store';

/** Bumped each time the user asks for 外部引用 from a notice. */
export const referencesAsked = new Store(0);
/** Canvases on screen now: the link is offered only where it can lead. */
export const canvasesOpen = new Store(0);

export function pointsToReferences(text: string): boolean {
  return text.includes('「外部引用」');
}
