import { describe, expect, it, vi } from 'vitest';
import { CommandError, errorText } from './transport';
import { FILE_ROOT_PREFIX, withFileRoot, type FileRootDeps } from './fileRoot';

const MISSING = `${FILE_ROOT_PREFIX}资料目录不可用，请重新连接或选择位置：/gone`;

interface Case {
  name: string;
  args: unknown;
  /** What each attempt of the call does, in order: a value or an error text. */
  attempts: (string | { ok: string })[];
  picked: string | null;
  result: { ok: string } | { error: string };
  prepared: unknown[];
  calls: number;
}

const CASES: Case[] = [
  {
    name: 'success passes through without asking',
    args: {},
    attempts: [{ ok: 'done' }],
    picked: '/never',
    result: { ok: 'done' },
    prepared: [],
    calls: 1,
  },
  {
    name: 'other failures pass through unchanged',
    args: {},
    attempts: ['素材不存在'],
    picked: '/never',
    result: { error: '素材不存在' },
    prepared: [],
    calls: 1,
  },
  {
    name: 'library call: picked folder prepared without a project, call retried',
    args: { paths: ['/a.png'] },
    attempts: [MISSING, { ok: 'imported' }],
    picked: '/new/root',
    result: { ok: 'imported' },
    prepared: [{ root: '/new/root', projectId: null, name: null }],
    calls: 2,
  },
  {
    name: 'project call: prepared with the project id and its name',
    args: { projectId: 'p-1', assetIds: [] },
    attempts: [MISSING, { ok: 'placed' }],
    picked: '/new/root',
    result: { ok: 'placed' },
    prepared: [{ root: '/new/root', projectId: 'p-1', name: '海报' }],
    calls: 2,
  },
  {
    name: 'cancelled picker leaves the message, without the prefix',
    args: {},
    attempts: [MISSING],
    picked: null,
    result: { error: '资料目录不可用，请重新连接或选择位置：/gone' },
    prepared: [],
    calls: 1,
  },
  {
    name: 'retried once only: a second failure is shown without the prefix',
    args: {},
    attempts: [MISSING, `io: ${FILE_ROOT_PREFIX}资料目录无法写入，请选择一个可写位置：/x（denied）`, { ok: 'never' }],
    picked: '/new/root',
    result: { error: 'io: 资料目录无法写入，请选择一个可写位置：/x（denied）' },
    prepared: [{ root: '/new/root', projectId: null, name: null }],
    calls: 2,
  },
];

describe('FILE_ROOT_REQUIRED handler', () => {
  it.each(CASES)('$name', async (c) => {
    let n = 0;
    const call = vi.fn(async () => {
      const a = c.attempts[n++];
      if (typeof a === 'string') throw new CommandError('cmd', a);
      return a.ok;
    });
    const deps: FileRootDeps = {
      pickFolder: vi.fn(async () => c.picked),
      prepare: vi.fn(async () => '/prepared'),
      projectName: vi.fn(async (id: string) => (id === 'p-1' ? '海报' : null)),
    };
    const got = await withFileRoot('cmd', c.args, call, deps).then(
      (ok) => ({ ok }),
      (e: unknown) => ({ error: errorText(e) }),
    );
    expect(got).toEqual(c.result);
    expect(vi.mocked(deps.prepare).mock.calls.map((x) => x[0])).toEqual(c.prepared);
    expect(call).toHaveBeenCalledTimes(c.calls);
  });

  it('a failed preparation is shown without the prefix and the call is not retried', async () => {
    const call = vi.fn(async () => {
      throw new CommandError('cmd', MISSING);
    });
    const deps: FileRootDeps = {
      pickFolder: async () => '/ro',
      prepare: async () => {
        throw new CommandError(
          'file_workspace_prepare',
          `${FILE_ROOT_PREFIX}资料目录无法写入，请选择一个可写位置：/ro`,
        );
      },
      projectName: async () => null,
    };
    const e = await withFileRoot('cmd', {}, call, deps).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect(errorText(e)).toBe('资料目录无法写入，请选择一个可写位置：/ro');
    expect(call).toHaveBeenCalledTimes(1);
  });

  it('calls failing together share one picker', async () => {
    let release!: (v: string) => void;
    const pickFolder = vi.fn(() => new Promise<string | null>((r) => (release = r)));
    const deps: FileRootDeps = { pickFolder, prepare: async () => null, projectName: async () => null };
    const tries = new Map<string, number>();
    const make = (k: string) => async () => {
      const t = (tries.get(k) ?? 0) + 1;
      tries.set(k, t);
      if (t === 1) throw new CommandError(k, MISSING);
      return k;
    };
    const both = Promise.all([withFileRoot('a', {}, make('a'), deps), withFileRoot('b', {}, make('b'), deps)]);
    await vi.waitFor(() => expect(pickFolder).toHaveBeenCalled());
    release('/root');
    expect(await both).toEqual(['a', 'b']);
    expect(pickFolder).toHaveBeenCalledTimes(1);
  });
});
