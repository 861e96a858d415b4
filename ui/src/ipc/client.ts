// The page's one connection to the back end. Screens use the typed wrappers of commands.ts;
// this module only holds the transport.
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

// Async, so that a missing transport arrives as a rejection like any other failure.
export async function invoke<T = unknown>(cmd: string, args?: unknown): Promise<T> {
  return transport(cmd).invoke<T>(cmd, args ?? {});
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
