// Finding the card that shows a library picture, from the canvas or from the library screen. The
// last card found for a picture is remembered; it is confirmed before use, since it may have been
// hidden or moved to another thread meanwhile, and asked afresh when it no longer stands.
import { canvasForAsset, canvasForNode } from '../ipc/commands';
import type { CanvasLocation } from '../ipc/types';

const remembered = new Map<string, CanvasLocation>();

export function rememberCard(assetId: string, at: CanvasLocation): void {
  remembered.set(assetId, at);
}

export async function locateAsset(assetId: string): Promise<CanvasLocation | null> {
  const known = remembered.get(assetId);
  // Only a card in a thread can be confirmed; one outside any thread is asked for afresh.
  if (known?.threadId) {
    const ok = await canvasForNode(known.projectId, known.threadId, known.nodeId).catch(() => null);
    if (ok) return ok;
  }
  const found = await canvasForAsset(assetId);
  if (found) remembered.set(assetId, found);
  else remembered.delete(assetId);
  return found;
}

export function forgetRememberedCards(): void {
  remembered.clear();
}
