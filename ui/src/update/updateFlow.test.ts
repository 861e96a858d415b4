import { describe, expect, it } from 'vitest';
import type { DownloadEvent, UpdateInfo } from '../ipc/types';
import type { BusyFlags } from '../common/busy';
import { buttonLabel, TEXT, UpdateFlow, progressPercent, type UpdaterPort } from './updateFlow';

const release: UpdateInfo = { currentVersion: '26.10.2301', version: '26.11.1', date: null, body: '修复' };

interface Fake {
  port: UpdaterPort;
  calls: string[];
  busy: BusyFlags;
  checkResult: () => Promise<UpdateInfo | null>;
  downloadEvents: DownloadEvent[];
  downloadResult: () => Promise<null>;
  installResult: () => Promise<null>;
  restartResult: () => Promise<null>;
  duringSave: () => void;
  progressListeners: number;
}

function fake(): Fake {
  const f: Fake = {
    calls: [],
    busy: { migration: false, tasks: false, organising: false },
    checkResult: async () => release,
    downloadEvents: [],
    downloadResult: async () => null,
    installResult: async () => null,
    restartResult: async () => null,
    duringSave: () => {},
    progressListeners: 0,
    port: null as unknown as UpdaterPort,
  };
  let listener: ((e: DownloadEvent) => void) | null = null;
  f.port = {
    check: () => (f.calls.push('check'), f.checkResult()),
    download: async () => {
      f.calls.push('download');
      for (const e of f.downloadEvents) listener?.(e);
      return f.downloadResult();
    },
    install: () => (f.calls.push('install'), f.installResult()),
    restart: () => (f.calls.push('restart'), f.restartResult()),
    onDownloadProgress: async (fn) => {
      listener = fn;
      f.progressListeners++;
      return () => {
        listener = null;
        f.progressListeners--;
      };
    },
    busy: () => f.busy,
    saveCanvas: async () => {
      f.calls.push('save');
      f.duringSave();
    },
  };
  return f;
}

const fail = (text: string) => async (): Promise<never> => {
  throw new Error(text);
};

async function readyFlow(f: Fake) {
  const flow = new UpdateFlow(f.port);
  await flow.check();
  await flow.download();
  expect(flow.snapshot.state).toBe('ready');
  return flow;
}

describe('checking', () => {
  it('opens the dialog only for the start-up check and keeps start-up failures quiet', async () => {
    const f = fake();
    const startup = new UpdateFlow(f.port);
    await startup.check(true);
    expect(startup.snapshot).toMatchObject({ state: 'available', dialogOpen: true, info: release });

    const manual = new UpdateFlow(f.port);
    await manual.check();
    expect(manual.snapshot).toMatchObject({ state: 'available', dialogOpen: false });

    f.checkResult = async () => null;
    await manual.check();
    expect(manual.snapshot.state).toBe('current');

    const unsupported = 'plugin:updater|check is unsupported on this platform';
    f.checkResult = fail(unsupported);
    const quiet = new UpdateFlow(f.port);
    await quiet.check(true);
    expect(quiet.snapshot).toMatchObject({ state: 'idle', message: null, dialogOpen: false });
    await quiet.check();
    expect(quiet.snapshot).toMatchObject({ state: 'idle', message: TEXT.checkFailed + unsupported, detail: null });
  });

  it('says in one line what went wrong, with the whole text folded behind it', async () => {
    const f = fake();
    const flow = new UpdateFlow(f.port);
    const unreachable =
      '网络请求失败（https://127.0.0.1:9/api/desktop-update/linux-x86_64）：Failed to connect to 127.0.0.1 port 9';
    const long = `更新信息无效：${'x'.repeat(200)}`;
    const table: [string, string, string | null][] = [
      [unreachable, '检查更新失败：无法连接更新服务器', unreachable],
      ['更新信息中没有适用于 linux-x86_64 的安装包', '检查更新失败：更新信息中没有适用于 linux-x86_64 的安装包', null],
      ['第一行\n第二行', '检查更新失败：第一行', '第一行\n第二行'],
      [long, `检查更新失败：${long.slice(0, 99)}…`, long],
    ];
    for (const [text, message, detail] of table) {
      f.checkResult = fail(text);
      await flow.check();
      expect(flow.snapshot, text).toMatchObject({ state: 'idle', message, detail });
    }
    // A later message replaces the detail too.
    f.checkResult = async () => null;
    await flow.check();
    expect(flow.snapshot).toMatchObject({ message: null, detail: null });
  });

  it('returns to "available" when a later check fails after an update was found', async () => {
    const f = fake();
    const flow = new UpdateFlow(f.port);
    await flow.check();
    f.checkResult = fail('timeout');
    await flow.check();
    expect(flow.snapshot).toMatchObject({ state: 'available', info: release, message: '检查更新失败：timeout' });
  });
});

describe('downloading', () => {
  it('counts the received bytes against the announced length and stops listening afterwards', async () => {
    const f = fake();
    const flow = new UpdateFlow(f.port);
    await flow.check();
    const seen: (number | null)[] = [];
    flow.subscribe((s) => s.state === 'downloading' && seen.push(progressPercent(s)));
    f.downloadEvents = [
      { event: 'Started', data: { contentLength: 200 } },
      { event: 'Progress', data: { chunkLength: 50 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Finished' },
    ];
    await flow.download();
    expect(seen).toContain(25);
    expect(seen).toContain(75);
    expect(flow.snapshot.state).toBe('ready');
    expect(f.progressListeners).toBe(0);
    expect(flow.dismissLabel()).toBe(TEXT.dismissAfterStart);
  });

  it('has no percentage without a length, and a failed download returns to "available"', async () => {
    expect(progressPercent({ received: 10, total: null })).toBeNull();
    expect(progressPercent({ received: 10, total: 0 })).toBeNull();
    const f = fake();
    const flow = new UpdateFlow(f.port);
    await flow.check();
    f.downloadResult = fail('signature mismatch');
    await flow.download();
    expect(flow.snapshot).toMatchObject({ state: 'available', message: '下载或校验失败：signature mismatch' });
    expect(f.progressListeners).toBe(0);
  });
});

describe('installing', () => {
  it('refuses while other work runs, before and after saving the canvas', async () => {
    const guards: [keyof BusyFlags, string][] = [
      ['migration', '请等待素材库迁移完成。'],
      ['tasks', '请先完成或取消正在进行的生成 / Agent 任务，再安装更新。'],
      ['organising', '请等待素材整理完成，再安装更新。'],
    ];
    for (const [flag, text] of guards) {
      const before = fake();
      const flow = await readyFlow(before);
      before.busy = { ...before.busy, [flag]: true };
      await flow.install();
      expect(flow.snapshot).toMatchObject({ state: 'ready', message: text });
      expect(before.calls).not.toContain('save');
      expect(before.calls).not.toContain('install');

      const during = fake();
      const flow2 = await readyFlow(during);
      during.duringSave = () => (during.busy = { ...during.busy, [flag]: true });
      await flow2.install();
      expect(flow2.snapshot).toMatchObject({ state: 'ready', message: text });
      expect(during.calls).toContain('save');
      expect(during.calls).not.toContain('install');
    }
  });

  it('saves, installs and restarts; failures land in the right state with their text', async () => {
    const f = fake();
    const flow = await readyFlow(f);
    await flow.install();
    expect(f.calls.slice(-3)).toEqual(['save', 'install', 'restart']);
    expect(flow.snapshot.state).toBe('installed');

    const bad = fake();
    const flow2 = await readyFlow(bad);
    bad.installResult = fail('disk full');
    await flow2.install();
    expect(flow2.snapshot).toMatchObject({ state: 'ready', message: '安装未完成：disk full' });
    expect(bad.calls).not.toContain('restart');

    const noRestart = fake();
    const flow3 = await readyFlow(noRestart);
    noRestart.restartResult = fail('no permission');
    await flow3.install();
    expect(flow3.snapshot).toMatchObject({
      state: 'installed',
      message: '更新已安装，请关闭并重新打开应用：no permission',
    });
    expect(buttonLabel(flow3.snapshot.state)).toBe('重启应用');
    noRestart.restartResult = async () => null;
    await flow3.press();
    expect(noRestart.calls.filter((c) => c === 'restart')).toHaveLength(2);
  });
});

describe('the button', () => {
  it('reads by state, and the dialog offers "立即更新" where the card offers "下载更新"', () => {
    const table: [Parameters<typeof buttonLabel>[0], string][] = [
      ['idle', '检查更新'],
      ['current', '检查更新'],
      ['checking', '正在检查…'],
      ['available', '下载更新'],
      ['downloading', '正在下载…'],
      ['ready', '安装并重启'],
      ['installing', '正在安装…'],
      ['installed', '重启应用'],
    ];
    for (const [state, label] of table) expect(buttonLabel(state)).toBe(label);
    expect(buttonLabel('available', true)).toBe('立即更新');
  });

  it('ignores presses while work runs, so a double click does not download twice', async () => {
    const f = fake();
    const flow = new UpdateFlow(f.port);
    await flow.check();
    let finish: () => void = () => {};
    f.downloadResult = () => new Promise((r) => (finish = () => r(null)));
    const first = flow.press();
    await Promise.resolve();
    await flow.press();
    await flow.check();
    finish();
    await first;
    expect(f.calls.filter((c) => c === 'download')).toHaveLength(1);
    expect(f.calls.filter((c) => c === 'check')).toHaveLength(1);
  });
});
