import { describe, expect, it, vi } from 'vitest';
import {
  bridgeTransport,
  CommandError,
  errorKind,
  errorText,
  httpTransport,
  pickTransport,
  type QvBridge,
} from './transport';

function fakeBridge(reject?: unknown): QvBridge {
  return {
    label: 'main',
    invoke: vi.fn(async (cmd: string, args?: unknown) => {
      // eslint-disable-next-line @typescript-eslint/only-throw-error -- a bridge may reject with anything
      if (reject !== undefined) throw reject;
      return { cmd, args };
    }),
    listen: vi.fn(async () => () => {}),
    convertFileSrc: (p) => `qv-asset://localhost/${encodeURIComponent(p)}`,
  };
}

function pageEnv(hash: string, stored: Record<string, string> = {}, bridge?: QvBridge) {
  const storage = new Map(Object.entries(stored));
  const replaced: string[] = [];
  return {
    env: {
      __QV__: bridge,
      location: { hash, origin: 'http://127.0.0.1:4711', pathname: '/', search: '?x=1' },
      sessionStorage: {
        getItem: (k: string) => storage.get(k) ?? null,
        setItem: (k: string, v: string) => void storage.set(k, v),
      },
      history: {
        replaceState: (_a: unknown, _b: string, url?: string | URL | null) => void replaced.push(String(url)),
      },
    },
    storage,
    replaced,
  };
}

describe('transport choice', () => {
  it('prefers the shell bridge, else takes the token from the address once and then from the tab', () => {
    const withBridge = pageEnv('#qvtoken=abc', {}, fakeBridge());
    expect(pickTransport(withBridge.env)?.kind).toBe('bridge');

    const first = pageEnv('#qvtoken=abc');
    const t = pickTransport(first.env);
    expect(t?.kind).toBe('http');
    expect(first.storage.get('qv.token')).toBe('abc');
    // The token leaves the address bar (and the history) at once.
    expect(first.replaced).toEqual(['/?x=1']);
    expect(t?.convertFileSrc('/lib/a b.png')).toBe('http://127.0.0.1:4711/__asset/%2Flib%2Fa%20b.png?token=abc');

    const reload = pageEnv('', { 'qv.token': 'abc' });
    expect(pickTransport(reload.env)?.kind).toBe('http');
    expect(pickTransport(pageEnv('').env)).toBeNull();
  });
});

describe('bridge transport', () => {
  it('passes calls through and turns every kind of rejection into readable text', async () => {
    const ok = bridgeTransport(fakeBridge());
    await expect(ok.invoke('ping', { name: 'x' })).resolves.toEqual({ cmd: 'ping', args: { name: 'x' } });

    const circular: Record<string, unknown> = { kind: 'Io' };
    circular.self = circular;
    const cases: [unknown, string][] = [
      ['命令 import_files 暂不可用', '命令 import_files 暂不可用'],
      [{ kind: 'Db', message: 'locked' }, 'locked'],
      [{ message: 'locked' }, '{"message":"locked"}'],
      [new Error('boom'), 'boom'],
      [null, '未知错误'],
      ['', '未知错误'],
      [7n, '7'],
      [circular, '未知错误'],
      [Symbol('x'), '未知错误'],
    ];
    for (const [thrown, text] of cases) {
      const t = bridgeTransport(fakeBridge(thrown));
      const e = (await t.invoke('import_files', {}).catch((x: unknown) => x)) as Error;
      expect(e).toBeInstanceOf(CommandError);
      expect(e.message).toBe(text);
      expect(errorText(e)).toBe(text);
    }
  });
});

// The back end names some failures beside their text; the page acts on the kind, shows the text.
describe('failure kinds', () => {
  const cases: [string, unknown, string, string | null][] = [
    ['a cancelled run', { message: 'codex: 已取消', kind: 'cancelled' }, 'codex: 已取消', 'cancelled'],
    ['reworded, still a cancel', { message: '生成被用户停止', kind: 'cancelled' }, '生成被用户停止', 'cancelled'],
    ['the old words alone are a plain failure', 'codex: 已取消', 'codex: 已取消', null],
    ['a plain failure', '配额不足', '配额不足', null],
  ];

  it.each(cases)('bridge: %s', async (_name, rejection, text, kind) => {
    const e = await bridgeTransport(fakeBridge(rejection))
      .invoke('codex_create_image', {})
      .catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect(errorText(e)).toBe(text);
    expect(errorKind(e)).toBe(kind);
  });

  it.each(cases)('test host: %s', async (_name, rejection, text, kind) => {
    const fetch = vi.fn(async () => new Response(JSON.stringify(rejection), { status: 400 }));
    const t = httpTransport({ baseUrl: 'http://127.0.0.1:9/', token: 't', fetch });
    const e = await t.invoke('codex_create_image', {}).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect(errorText(e)).toBe(text);
    expect(errorKind(e)).toBe(kind);
  });

  it('gives anything else no kind', () => {
    expect(errorKind(new Error('codex: 已取消'))).toBeNull();
    expect(errorKind('cancelled')).toBeNull();
  });
});
