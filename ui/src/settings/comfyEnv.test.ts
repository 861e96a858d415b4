import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ComfyEnvironmentStatus, ComfyInstallation, ComfyPhase } from '../ipc/types';
import { LINKED_COMFY_KEY } from '../common/comfyAddress';
import { comfyActions, ComfyEnvController, downloadPercent, phaseView } from './comfyEnv';

const EXISTING: ComfyInstallation = {
  path: '/home/u/ComfyUI',
  name: 'ComfyUI',
  endpoint: 'http://127.0.0.1:8188',
  canStart: true,
  modelsFound: 3,
};

function status(phase: ComfyPhase, more: Partial<ComfyEnvironmentStatus> = {}): ComfyEnvironmentStatus {
  return {
    phase,
    message: `m-${phase}`,
    endpoint: 'http://127.0.0.1:18188',
    directory: '/data/comfyui',
    canInstall: false,
    installed: false,
    downloadBytes: 0,
    requiredBytes: 0,
    completedBytes: 0,
    totalBytes: 0,
    existing: [],
    ...more,
  };
}

describe('environment card actions', () => {
  const CASES: [string, ComfyEnvironmentStatus | null, string][] = [
    // name, status, install | startExisting | cancel | detect
    ['before the first answer', null, '-/-/-/D'],
    ['ready', status('ready'), '-/-/-/D'],
    ['missing, may install', status('missing', { canInstall: true }), 'install/-/-/D'],
    ['missing, own installation complete', status('missing', { canInstall: true, installed: true }), 'start-own/-/-/D'],
    ['missing, driver or disk refuses', status('missing'), '-/-/-/D'],
    ['stopped with a startable installation', status('stopped', { existing: [EXISTING] }), '-/S/-/D'],
    [
      'stopped with a Desktop install without Python',
      status('stopped', { existing: [{ ...EXISTING, canStart: false }] }),
      '-/-/-/D',
    ],
    ['installing', status('installing', { canInstall: true, existing: [EXISTING] }), '-/-/C/-'],
    ['starting', status('starting'), '-/-/C/-'],
    ['failed setup may be retried', status('failed', { canInstall: true }), 'install/-/-/D'],
    ['unavailable', status('unavailable', { existing: [EXISTING] }), '-/-/-/D'],
  ];
  it.each(CASES)('%s', (_name, s, expected) => {
    const a = comfyActions(s);
    expect([a.install ?? '-', a.startExisting ? 'S' : '-', a.cancel ? 'C' : '-', a.detect ? 'D' : '-'].join('/')).toBe(
      expected,
    );
  });

  it('names every phase and shows a share only while installing', () => {
    for (const p of [
      'ready',
      'unavailable',
      'stopped',
      'missing',
      'installing',
      'starting',
      'failed',
      'cancelled',
    ] as const) {
      expect(phaseView(p).label).not.toBe(p);
    }
    expect(downloadPercent(status('installing', { completedBytes: 1, totalBytes: 3 }))).toBe(33);
    expect(downloadPercent(status('installing', { completedBytes: 0, totalBytes: 0 }))).toBeNull();
    expect(downloadPercent(status('starting', { completedBytes: 5, totalBytes: 10 }))).toBeNull();
  });
});

describe('environment controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    localStorage.clear();
  });

  /** A back end whose replies the test hands out one by one. */
  function backend() {
    const calls: { action: string; endpoint: string; directory?: string | null }[] = [];
    const waiting: { resolve: (s: ComfyEnvironmentStatus) => void; reject: (e: Error) => void }[] = [];
    const call = (a: { action: string; endpoint: string; directory?: string | null }) => {
      calls.push(a);
      return new Promise<ComfyEnvironmentStatus>((resolve, reject) => waiting.push({ resolve, reject }));
    };
    const answer = async (s: ComfyEnvironmentStatus | Error) => {
      const w = waiting.shift()!;
      if (s instanceof Error) w.reject(s);
      else w.resolve(s);
      await vi.advanceTimersByTimeAsync(0);
    };
    return { calls, waiting, call, answer };
  }

  it('asks once a second while busy, one call at a time, and stops when the setup ends', async () => {
    const b = backend();
    const c = new ComfyEnvController('http://127.0.0.1:8188', b.call);
    void c.run('install');
    await b.answer(status('installing', { completedBytes: 10, totalBytes: 100 }));
    expect(b.calls.map((x) => x.action)).toEqual(['install']);

    await vi.advanceTimersByTimeAsync(1000);
    expect(b.calls.map((x) => x.action)).toEqual(['install', 'status']);
    // A slow answer: no second poll piles up behind it.
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.calls).toHaveLength(2);

    await b.answer(status('installing', { completedBytes: 60, totalBytes: 100 }));
    expect(c.snapshot.status?.completedBytes).toBe(60);
    await vi.advanceTimersByTimeAsync(1000);
    await b.answer(status('ready'));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.calls.map((x) => x.action)).toEqual(['install', 'status', 'status']);
    expect(c.snapshot.status?.phase).toBe('ready');
  });

  it('a cancel pressed while a poll is out wins over that poll', async () => {
    const b = backend();
    const c = new ComfyEnvController('http://127.0.0.1:8188', b.call);
    void c.run('install');
    await b.answer(status('installing'));
    await vi.advanceTimersByTimeAsync(1000); // the poll goes out
    void c.run('cancel');
    await b.answer(status('installing', { message: 'poll' })); // the poll's late answer
    expect(c.snapshot.status?.message).toBe('m-installing');
    await b.answer(status('cancelled'));
    expect(c.snapshot.status?.phase).toBe('cancelled');
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.calls.map((x) => x.action)).toEqual(['install', 'status', 'cancel']);
  });

  it('keeps the last status on a refusal, keeps polling a running setup, sends the current address', async () => {
    const b = backend();
    const c = new ComfyEnvController('http://127.0.0.1:8188', b.call);
    void c.run('install');
    await b.answer(status('installing'));
    c.setEndpoint('http://127.0.0.1:8000');
    await vi.advanceTimersByTimeAsync(1000);
    await b.answer(new Error('另一个账号的环境安装正在进行'));
    expect(c.snapshot.error).toBe('另一个账号的环境安装正在进行');
    expect(c.snapshot.status?.phase).toBe('installing');
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.calls.map((x) => [x.action, x.endpoint])).toEqual([
      ['install', 'http://127.0.0.1:8188'],
      ['status', 'http://127.0.0.1:8000'],
      ['status', 'http://127.0.0.1:8000'],
    ]);
    await b.answer(status('ready'));
    expect(c.snapshot.error).toBeNull();
  });

  it('asks nothing more once the card is gone', async () => {
    const b = backend();
    const c = new ComfyEnvController('http://127.0.0.1:8188', b.call);
    void c.run('status');
    await b.answer(status('starting'));
    c.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.calls).toHaveLength(1);
  });

  it('remembers for the prompt cards only the address of an installation found ready, never a password', async () => {
    const CASES: [string, ComfyEnvironmentStatus[], string | null][] = [
      ['detected ready', [status('ready', { endpoint: 'http://127.0.0.1:8188' })], 'http://127.0.0.1:8188'],
      ['found but stopped', [status('stopped', { endpoint: 'http://127.0.0.1:8188' })], null],
      [
        'a later ready one replaces it, a later failure does not clear it',
        [status('ready', { endpoint: 'http://127.0.0.1:8188' }), status('ready'), status('unavailable')],
        'http://127.0.0.1:18188',
      ],
      ['an address with a password', [status('ready', { endpoint: 'http://me:pw@10.0.0.2:8188' })], null],
      ['not a web address', [status('ready', { endpoint: 'file:///etc/passwd' })], null],
    ];
    for (const [name, replies, kept] of CASES) {
      localStorage.clear();
      const b = backend();
      const c = new ComfyEnvController('http://127.0.0.1:8188', b.call);
      for (const r of replies) {
        void c.run('detect');
        await b.answer(r);
      }
      expect(localStorage.getItem(LINKED_COMFY_KEY), name).toBe(kept);
    }
  });
});
