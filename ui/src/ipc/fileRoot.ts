// Failures only the user can resolve by choosing a data folder carry the prefix below. Every call
// passes through `withFileRoot`: it asks for a folder, prepares it (for the project the failed
// call was for) and tries the call once more. The prefix itself is never shown.
import { CommandError, errorKind, errorText } from './transport';

export const FILE_ROOT_PREFIX = 'FILE_ROOT_REQUIRED:';

export interface FileRootDeps {
  /** The folder the user picked, or null when the picker was cancelled. */
  pickFolder: () => Promise<string | null>;
  prepare: (args: { root: string; projectId: string | null; name: string | null }) => Promise<unknown>;
  /** The name of a project, or null when it is not known. */
  projectName: (projectId: string) => Promise<string | null>;
}

export function needsFileRoot(e: unknown): boolean {
  return errorText(e).includes(FILE_ROOT_PREFIX);
}

/** The failure as the user sees it: same kind, without the prefix. */
export function withoutPrefix(cmd: string, e: unknown): unknown {
  if (!needsFileRoot(e)) return e;
  return new CommandError(
    e instanceof CommandError ? e.command : cmd,
    errorText(e).split(FILE_ROOT_PREFIX).join(''),
    errorKind(e),
  );
}

/** The project a call was for: its `projectId` argument; library calls have none. */
export function projectOfCall(args: unknown): string | null {
  if (!args || typeof args !== 'object' || ArrayBuffer.isView(args) || args instanceof ArrayBuffer) return null;
  const id = (args as Record<string, unknown>).projectId;
  return typeof id === 'string' && id !== '' ? id : null;
}

// Calls that fail together share one picker.
let asking: Promise<string | null> | null = null;

export async function withFileRoot<T>(
  cmd: string,
  args: unknown,
  call: () => Promise<T>,
  deps: FileRootDeps,
): Promise<T> {
  try {
    return await call();
  } catch (e) {
    if (!needsFileRoot(e)) throw e;
    if (!asking) {
      asking = deps.pickFolder().finally(() => {
        asking = null;
      });
    }
    let root: string | null;
    try {
      root = await asking;
    } catch {
      root = null;
    }
    if (!root) throw withoutPrefix(cmd, e);
    const projectId = projectOfCall(args);
    const name = projectId ? await deps.projectName(projectId).catch(() => null) : null;
    try {
      await deps.prepare({ root, projectId, name });
      return await call();
    } catch (again) {
      throw withoutPrefix(cmd, again);
    }
  }
}
