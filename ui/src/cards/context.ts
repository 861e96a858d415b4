// What the cards need from their canvas: the library records of their pictures and the actions.
import { createContext, useContext } from 'react';
import type { Asset, CanvasNode } from '../ipc/types';

export interface CanvasActions {
  resized: (id: string, size: { x: number; y: number; width: number; height: number }) => void;
  menu: (id: string, at: { x: number; y: number }) => void;
  saveNote: (node: CanvasNode, payload: Record<string, unknown>) => void;
  renameGroup: (id: string, name: string) => void;
}

export interface CanvasContextValue {
  assets: Map<string, Asset>;
  actions: CanvasActions;
  showNames: boolean;
  /** Grows on every reload from the back end: editors drop what they held and read afresh. */
  generation: number;
  /** Pictures whose stored file was gone when the canvas was last read. */
  missingFiles?: ReadonlySet<string>;
}

export const CanvasContext = createContext<CanvasContextValue | null>(null);

export function useCanvas(): CanvasContextValue {
  const v = useContext(CanvasContext);
  if (!v) throw new Error('card outside its canvas');
  return v;
}
