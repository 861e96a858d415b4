// A stand-in back end for component tests: commands answered by handlers, every call recorded,
// events delivered by hand.
import { setTransport } from '../ipc/client';
import type { EventHandler, Transport } from '../ipc/transport';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface TestBackend {
  calls: [string, Record<string, unknown>][];
  handlers: Record<string, Handler>;
  emit: (event: string, payload?: unknown) => void;
  /** The arguments of every call of one command, in order. */
  argsOf: (cmd: string) => Record<string, unknown>[];
}

export function installTestBackend(handlers: Record<string, Handler> = {}): TestBackend {
  const listeners = new Map<string, Set<EventHandler>>();
  const b: TestBackend = {
    calls: [],
    handlers: { ...handlers },
    emit: (event, payload = null) => {
      for (const h of listeners.get(event) ?? []) h({ event, id: 0, payload });
    },
    argsOf: (cmd) => b.calls.filter(([c]) => c === cmd).map(([, a]) => a),
  };
  const transport: Transport = {
    kind: 'bridge',
    label: 'main',
    async invoke<T>(cmd: string, args?: unknown): Promise<T> {
      b.calls.push([cmd, args as Record<string, unknown>]);
      const h = b.handlers[cmd];
      if (!h) throw new Error(`命令 ${cmd} 暂不可用`);
      return (await h(args as Record<string, unknown>)) as T;
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler as EventHandler);
      return () => listeners.get(event)?.delete(handler as EventHandler);
    },
    convertFileSrc: (p) => `asset://${p}`,
  };
  setTransport(transport);
  return b;
}
