// What the file menu does with the selected files, one call per file in turn, so that one
// refusal never hides the others: each failure is kept with the file's name and message.
import type { Asset, FolderEntry } from '../ipc/types';
import { errorText } from '../ipc/transport';

export interface Failure {
  name: string;
  message: string;
}

export interface Outcome<T> {
  done: T[];
  failed: Failure[];
}

export async function eachInTurn<T>(files: FolderEntry[], act: (f: FolderEntry) => Promise<T>): Promise<Outcome<T>> {
  const out: Outcome<T> = { done: [], failed: [] };
  for (const f of files) {
    try {
      out.done.push(await act(f));
    } catch (e) {
      out.failed.push({ name: f.name, message: errorText(e) });
    }
  }
  return out;
}

export interface Registered {
  file: FolderEntry;
  asset: Asset;
}

/** The name the rename box starts with: the file name without its last extension. */
export function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export { pointsToReferences } from '../common/referencesLink';
