// The two ways a page reaches the back end, behind one interface: the window shell's bridge
// (`window.__QV__`, injected into every page of the program) and the test host's loopback
// HTTP/WebSocket, used when a page runs in a plain browser with `#qvtoken=` in its address.

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

export interface Transport {
  readonly kind: 'bridge' | 'http';
  readonly label: string;
  invoke<T = unknown>(cmd: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  convertFileSrc(path: string): string;
  /** True in a development build, where the preview agent modes answer; absent means release. */
  readonly development?: boolean;
}

/**
 * A rejected command: `message` is the back end's text, shown to the user as it is; `kind` is what
 * the back end says the failure is, where it says ("cancelled"), for the page to act on.
 */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    text: string,
    readonly kind: string | null = null,
  ) {
    super(text);
    this.name = 'CommandError';
  }
}

/** A rejection that names its kind beside its text: `{ message, kind }`. */
function isKindedRejection(v: unknown): v is { message: string; kind: string } {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as { message?: unknown; kind?: unknown };
  return typeof r.message === 'string' && typeof r.kind === 'string';
}

/** The page's error for what a command was rejected with: the back end's text, or `{ message, kind }`. */
export function commandError(cmd: string, value: unknown): CommandError {
  if (isKindedRejection(value)) return new CommandError(cmd, value.message || '未知错误', value.kind);
  return new CommandError(cmd, errorText(value));
}

/** The kind of a failed call where the back end named one ("cancelled"), else null. */
export function errorKind(e: unknown): string | null {
  return e instanceof CommandError ? e.kind : null;
}

/** The text of any rejection value, for showing: never "[object Object]", never empty. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || e.name;
  if (typeof e === 'string') return e || '未知错误';
  if (e === null || e === undefined) return '未知错误';
  if (typeof e === 'bigint') return String(e);
  try {
    // Undefined for values JSON cannot write (a function, a symbol).
    return JSON.stringify(e) ?? '未知错误';
  } catch {
    // A record that refers to itself.
    return '未知错误';
  }
}

/** What the window shell's bridge script defines. */
export interface QvBridge {
  label: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (message: EventMessage) => void): Promise<() => void>;
  convertFileSrc(path: string): string;
  development?: boolean;
}

export function bridgeTransport(qv: QvBridge): Transport {
  return {
    kind: 'bridge',
    label: qv.label,
    development: qv.development === true,
    async invoke<T>(cmd: string, args: unknown = {}) {
      try {
        return (await qv.invoke(cmd, args)) as T;
      } catch (e) {
        throw commandError(cmd, e);
      }
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      return qv.listen(event, handler as EventHandler);
    },
    convertFileSrc: (path) => qv.convertFileSrc(path),
  };
}

export interface HttpOptions {
  /** Address of the test host, ending in "/". */
  baseUrl: string;
  token: string;
  label?: string;
  fetch?: typeof fetch;
  WebSocket?: { new (url: string): WebSocket };
}

function isBytes(args: unknown): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

export function httpTransport(options: HttpOptions): Transport {
  const { baseUrl, token } = options;
  const label = options.label ?? 'main';
  const doFetch = options.fetch ?? fetch.bind(globalThis);
  const listeners = new Map<string, Map<number, EventHandler>>();
  let nextId = 1;
  let socket: Promise<WebSocket> | null = null;

  async function invoke<T>(cmd: string, args: unknown = {}): Promise<T> {
    const bytes = isBytes(args);
    let res: Response;
    try {
      res = await doFetch(`${baseUrl}invoke/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${token}`,
          'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
          'X-Quorvelle-Window': label,
        },
        body: bytes ? (args as BodyInit) : JSON.stringify(args),
      });
    } catch (e) {
      throw new CommandError(cmd, `无法连接后端：${errorText(e)}`);
    }
    const text = await res.text();
    let value: unknown = null;
    if (text) {
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
    }
    if (res.ok) return value as T;
    if (res.status === 401) throw new CommandError(cmd, '后端拒绝了访问令牌');
    throw commandError(cmd, value ?? `HTTP ${res.status}`);
  }

  function deliver(message: { event: string; payload: unknown; target?: string }) {
    if (message.target && message.target !== label) return;
    const set = listeners.get(message.event);
    if (!set) return;
    for (const [id, fn] of [...set]) {
      try {
        fn({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // One socket for all events, opened on the first listen; a listen resolves only once the socket
  // is open, so an event emitted after it cannot be missed.
  function openSocket(): Promise<WebSocket> {
    if (!socket) {
      const url = `${baseUrl.replace(/^http/, 'ws')}events?token=${encodeURIComponent(token)}`;
      socket = new Promise((resolve, reject) => {
        const Ws = options.WebSocket ?? globalThis.WebSocket;
        const ws = new Ws(url);
        ws.onopen = () => resolve(ws);
        ws.onerror = () => {
          socket = null;
          reject(new CommandError('listen', '事件通道连接失败'));
        };
        ws.onmessage = (m: MessageEvent) => {
          try {
            deliver(JSON.parse(String(m.data)) as Parameters<typeof deliver>[0]);
          } catch (e) {
            console.error('bad event message', e);
          }
        };
      });
    }
    return socket;
  }

  async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    await openSocket();
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler as EventHandler);
    await invoke('plugin:event|listen', { event, handler: id });
    return () => {
      listeners.get(event)?.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  return {
    kind: 'http',
    label,
    invoke,
    listen,
    convertFileSrc: (path) => `${baseUrl}__asset/${encodeURIComponent(path)}?token=${encodeURIComponent(token)}`,
  };
}

interface PageEnv {
  __QV__?: QvBridge;
  location: { hash: string; origin: string; pathname: string; search: string };
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>;
  history?: Pick<History, 'replaceState'>;
}

/**
 * The transport of this page: the bridge when the shell injected one, else the test host's
 * HTTP transport when the address (or this tab's session) carries a token; null when neither.
 */
export function pickTransport(env: PageEnv): Transport | null {
  if (env.__QV__) return bridgeTransport(env.__QV__);
  const params = new URLSearchParams(env.location.hash.replace(/^#/, ''));
  let token = params.get('qvtoken');
  if (token) {
    env.sessionStorage.setItem('qv.token', token);
    env.history?.replaceState(null, '', env.location.pathname + env.location.search);
  } else {
    token = env.sessionStorage.getItem('qv.token');
  }
  if (!token) return null;
  return httpTransport({ baseUrl: `${env.location.origin}/`, token });
}
