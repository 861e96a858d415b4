import { describe, expect, it } from 'vitest';
import type { Asset } from '../ipc/types';
import {
  folderSummary,
  importSummary,
  oneLine,
  plainReason,
  runImport,
  type ImportPort,
  type ItemOutcome,
} from './importRun';
import { testAsset } from '../common/testAsset';

const SINCE = 1_700_000_000;

/**
 * A back end that behaves as `import_files` does: each call imports its files one by one, leaves
 * out the ones it cannot read, refuses the whole call when it read none, and answers a file it
 * already holds (same content) with the asset it has.
 */
function fakeBackEnd(opts: {
  unreadable?: string[];
  held?: Record<string, string>;
  /** The held assets were made in the same second the import begins. */
  heldJustNow?: boolean;
  refuseAll?: string;
}) {
  const calls: string[][] = [];
  const byContent = new Map<string, Asset>();
  for (const [path, content] of Object.entries(opts.held ?? {})) {
    const createdAt = opts.heldJustNow ? SINCE : SINCE - 60;
    byContent.set(content, testAsset(`old-${content}`, { origin_path: `/earlier/${path}`, created_at: createdAt }));
  }
  let next = 0;
  const port: ImportPort<string> = {
    async send(paths) {
      calls.push(paths);
      if (opts.refuseAll) throw new Error(opts.refuseAll);
      const out: Asset[] = [];
      const failures: string[] = [];
      for (const p of paths) {
        if (opts.unreadable?.includes(p)) {
          failures.push(`${p}: 无法解码图片 ${p}: VipsJpeg: premature end of JPEG file\nmore detail`);
          continue;
        }
        // Files named like "copy-of-x.png" hold the same bytes as "x.png".
        const content = p.replace(/^.*\/(copy-of-)?/, '');
        const held = byContent.get(content);
        if (held) {
          out.push(held);
          continue;
        }
        const fresh = testAsset(`new${next++}`, { origin_path: p, created_at: SINCE + 1 });
        byContent.set(content, fresh);
        out.push(fresh);
      }
      if (out.length === 0) throw new Error(`未导入任何素材：${failures.join('\n')}`);
      return out;
    },
    originOf: (p) => p,
    nameOf: (p) => p.slice(p.lastIndexOf('/') + 1),
  };
  return { port, calls };
}

const files = (n: number, dir = '/pics') => Array.from({ length: n }, (_, i) => `${dir}/p${i + 1}.png`);
const statuses = (outcomes: ItemOutcome[]) => outcomes.map((o) => `${o.name}:${o.status}`);

describe('batched import', () => {
  it('sends eight files a call and reports the progress and the new assets of each batch', async () => {
    const { port, calls } = fakeBackEnd({});
    const progress: [number, number][] = [];
    const tally = await runImport(files(20), port, {
      since: SINCE,
      onBatch: (done, added) => progress.push([done, added.length]),
    });
    expect(calls.map((c) => c.length)).toEqual([8, 8, 4]);
    expect(progress).toEqual([
      [8, 8],
      [16, 8],
      [20, 4],
    ]);
    expect(tally.outcomes.every((o) => o.status === 'new')).toBe(true);
    expect(importSummary(tally)).toEqual({ text: '已导入 20 个', kind: 'info', problems: [] });
  });

  it('tells new, duplicate and unreadable files apart and sums them up', async () => {
    const table: {
      what: string;
      paths: string[];
      backEnd: Parameters<typeof fakeBackEnd>[0];
      summary: string;
      kind: 'info' | 'error';
      problems: string[];
    }[] = [
      {
        what: 'some already in the library',
        paths: files(10),
        backEnd: { held: { 'p3.png': 'p3.png', 'p9.png': 'p9.png' } },
        summary: '已导入 8 个，2 个已在素材库中',
        kind: 'info',
        problems: ['p3.png:duplicate', 'p9.png:duplicate'],
      },
      {
        // Made in the same second as this import began: told apart by the file it came from.
        what: 'the same pictures imported a moment ago from another folder',
        paths: files(3),
        backEnd: { held: { 'p1.png': 'p1.png', 'p2.png': 'p2.png' }, heldJustNow: true },
        summary: '已导入 1 个，2 个已在素材库中',
        kind: 'info',
        problems: ['p1.png:duplicate', 'p2.png:duplicate'],
      },
      {
        what: 'the same picture twice in one choice',
        paths: ['/pics/a.png', '/pics/b.png', '/other/copy-of-a.png'],
        backEnd: {},
        summary: '已导入 2 个，1 个已在素材库中',
        kind: 'info',
        problems: ['copy-of-a.png:duplicate'],
      },
      {
        what: 'some unreadable',
        paths: files(12),
        backEnd: { unreadable: ['/pics/p2.png', '/pics/p11.png'] },
        summary: '已导入 10 个，2 个无法导入',
        kind: 'info',
        problems: ['p2.png:failed', 'p11.png:failed'],
      },
      {
        what: 'unreadable and duplicate in one batch',
        paths: files(4),
        backEnd: { unreadable: ['/pics/p1.png'], held: { 'p4.png': 'p4.png' } },
        summary: '已导入 2 个，1 个已在素材库中，1 个无法导入',
        kind: 'info',
        problems: ['p1.png:failed', 'p4.png:duplicate'],
      },
      {
        what: 'all unreadable',
        paths: files(3),
        backEnd: { unreadable: files(3) },
        summary: '未导入任何素材：3 个无法导入',
        kind: 'error',
        problems: ['p1.png:failed', 'p2.png:failed', 'p3.png:failed'],
      },
      {
        what: 'every call refused',
        paths: files(2),
        backEnd: { refuseAll: 'db: database is locked' },
        summary: '未导入任何素材：2 个无法导入',
        kind: 'error',
        problems: ['p1.png:failed', 'p2.png:failed'],
      },
      {
        what: 'all already in the library',
        paths: files(2),
        backEnd: { held: { 'p1.png': 'p1.png', 'p2.png': 'p2.png' } },
        summary: '未导入任何素材：2 个已在素材库中',
        kind: 'info',
        problems: ['p1.png:duplicate', 'p2.png:duplicate'],
      },
    ];
    for (const c of table) {
      const { port } = fakeBackEnd(c.backEnd);
      const tally = await runImport(c.paths, port, { since: SINCE });
      const summary = importSummary(tally);
      expect(summary.text, c.what).toBe(c.summary);
      expect(summary.kind, c.what).toBe(c.kind);
      expect(statuses(summary.problems), c.what).toEqual(c.problems);
      expect(tally.outcomes, c.what).toHaveLength(c.paths.length);
    }
  });

  it("names each unreadable file with the back end's own reason, asked file by file", async () => {
    const { port, calls } = fakeBackEnd({ unreadable: ['/pics/p2.png'] });
    const tally = await runImport(files(3), port, { since: SINCE });
    // The batch came back short, so its files went again one at a time.
    expect(calls).toEqual([files(3), ['/pics/p1.png'], ['/pics/p2.png'], ['/pics/p3.png']]);
    const failed = tally.outcomes.find((o) => o.status === 'failed')!;
    expect(failed.name).toBe('p2.png');
    expect(oneLine(failed.detail!)).toBe(
      '未导入任何素材：/pics/p2.png: 无法解码图片 /pics/p2.png: VipsJpeg: premature end of JPEG file',
    );
    expect(failed.detail).toContain('more detail');
  });

  it('words a refusal plainly, for a list that names the file already', () => {
    const cases: [string, string][] = [
      [
        '未导入任何素材：/pics/p2.png: 无法解码图片 /pics/p2.png: VipsJpeg: premature end of JPEG file\nmore detail',
        '无法解码图片，文件可能已损坏或格式不受支持',
      ],
      ['C:\\pics\\p2.png: 文件不存在', '文件不存在'],
      ['db: database is locked', 'db: database is locked'],
      ['未导入任何素材：文件过大', '文件过大'],
    ];
    for (const [raw, plain] of cases) expect(plainReason(raw), raw).toBe(plain);
  });

  it('stops before the next batch once cancelled', async () => {
    const { port, calls } = fakeBackEnd({});
    let cancel = false;
    const tally = await runImport(files(20), port, {
      since: SINCE,
      cancelled: () => cancel,
      onBatch: () => {
        cancel = true;
      },
    });
    expect(calls).toHaveLength(1);
    expect(tally).toMatchObject({ total: 20, cancelled: true });
    expect(importSummary(tally).text).toBe('已取消：已导入 8 个，12 个未处理');
  });

  it('sums up a folder import from what it returned and how the library grew', () => {
    expect(folderSummary(55, 55).text).toBe('已导入 55 个');
    expect(folderSummary(55, 50).text).toBe('已导入 50 个，5 个已在素材库中');
    expect(folderSummary(55, null).text).toBe('已导入 55 个');
    expect(folderSummary(0, 0).text).toBe('已导入 0 个');
  });
});
