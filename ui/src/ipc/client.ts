// The page's one connection to the back end. Screens use the typed wrappers of commands.ts;
// this module only holds the transport.
import { withFileRoot, type FileRootDeps } from './fileRoot';
import { CommandError, pickTransport, type EventHandler, type Transport, type Unlisten } from './transport';

let current: Transport | null | undefined;

export function setTransport(t: Transport | null): void {
  current = t;
}

function transport(cmd: string): Transport {
  if (current === undefined) {
    current = typeof window === 'undefined' ? null : pickTransport(window);
  }
  if (!current) throw new CommandError(cmd, '未连接到 Quorvelle 后端');
  return current;
}

async function raw<T>(cmd: string, args?: unknown): Promise<T> {
  return transport(cmd).invoke<T>(cmd, args ?? {});
}

// The picker, preparation and name lookup go straight to the transport: they must not ask again.
const fileRootDeps: FileRootDeps = {
  pickFolder: async () => {
    const picked = await raw<string | string[] | null>('plugin:dialog|open', {
      options: { title: '选择资料目录', directory: true, multiple: false },
    });
    return typeof picked === 'string' && picked !== '' ? picked : null;
  },
  prepare: (args) => raw('file_workspace_prepare', args),
  projectName: async (projectId) => {
    const list = await raw<{ id: string; name: string }[]>('list_projects', {});
    return list.find((p) => p.id === projectId)?.name ?? null;
  },
};

// Async, so that a missing transport arrives as a rejection like any other failure.
export async function invoke<T = unknown>(cmd: string, args?: unknown): Promise<T> {
  return withFileRoot(cmd, args, () => raw<T>(cmd, args), fileRootDeps);
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return transport('listen').listen<T>(event, handler);
}

export function convertFileSrc(path: string): string {
  return transport('convertFileSrc').convertFileSrc(path);
}

export function hasTransport(): boolean {
  try {
    transport('');
    return true;
  } catch {
    return false;
  }
}

/** Whether the program is a development build, as its host says; a release build never answers
 * the development-only commands, so pages neither offer nor call them there. */
export function developmentBuild(): boolean {
  try {
    return transport('').development === true;
  } catch {
    return false;
  }
}
