import { describe, expect, it } from 'vitest';
import type { VisualProfileCoverage, VisualRule } from '../ipc/types';
import {
  draftPayload,
  editableRules,
  groupRules,
  readShareFile,
  runCloudExtract,
  themeProblem,
  type CloudProgress,
} from './profileModel';

const rule = (category: string, polarity: string, value: string, confidence = 0.5): VisualRule => ({
  id: '',
  category,
  value,
  polarity,
  confidence,
  supportingAssetIds: ['a1'],
  opposingAssetIds: [],
  confirmedByUser: false,
});

describe('draft payload', () => {
  it('sends every rule in display order, trimmed and confirmed, keeping load order inside a group', () => {
    const rules = editableRules([
      rule('light', 'prefer', ' 暖光 ', 0.9),
      rule('composition', 'avoid', '杂乱'),
      rule('Odd', 'must', '怪类'),
      rule('composition', 'must', '居中\u3000', 0.8),
      rule('light', 'prefer', '侧光', 0.7),
      rule('composition', 'must', '留白', 0.1),
    ]);
    const sent = draftPayload(rules);
    expect(sent.map((r) => [r.category, r.polarity, r.value])).toEqual([
      ['composition', 'must', '居中'],
      ['composition', 'must', '留白'],
      ['composition', 'avoid', '杂乱'],
      ['light', 'prefer', '暖光'],
      ['light', 'prefer', '侧光'],
      ['Odd', 'must', '怪类'],
    ]);
    expect(sent.every((r) => r.confirmedByUser)).toBe(true);
    expect(sent[0]).toMatchObject({ confidence: 0.8, supportingAssetIds: ['a1'], opposingAssetIds: [] });
    expect(groupRules(rules).map((g) => `${g.category}/${g.polarity}`)).toEqual([
      'composition/must',
      'composition/avoid',
      'light/prefer',
      'Odd/must',
    ]);
  });

  it('sends an empty list when every rule was removed', () => {
    expect(draftPayload([])).toEqual([]);
  });
});

describe('validation theme', () => {
  it.each([
    ['咖啡杯', null],
    ['  咖啡杯  ', null],
    ['　', '验证主题需在 1–120 字之间'],
    ['', '验证主题需在 1–120 字之间'],
    ['字'.repeat(120), null],
    ['字'.repeat(121), '验证主题需在 1–120 字之间'],
    // Counted in code points: 120 characters outside the basic plane pass.
    ['😀'.repeat(120), null],
  ])('%j → %j', (theme, problem) => {
    expect(themeProblem(theme)).toBe(problem);
  });
});

describe('share file reading', () => {
  it('keeps a leading byte order mark, as the back end hashes the text as received', async () => {
    const text = await readShareFile(new Blob([new Uint8Array([0xef, 0xbb, 0xbf]), '{"名":1}']));
    expect(text.charCodeAt(0)).toBe(0xfeff);
    expect(text.slice(1)).toBe('{"名":1}');
  });

  it('refuses a file over 256 KB without reading it, and takes one of exactly 256 KB', async () => {
    const unread = {
      size: 262_145,
      arrayBuffer: () => Promise.reject(new Error('read')),
    } as unknown as Blob;
    await expect(readShareFile(unread)).rejects.toThrow('规范文件不能超过 256 KB');
    expect(await readShareFile(new Blob(['a'.repeat(262_144)]))).toHaveLength(262_144);
  });
});

function coverage(ids: string[], missing: string[]): VisualProfileCoverage {
  return {
    assetIds: ids,
    folderId: 'f',
    folderName: 'F',
    inFolder: ids.length,
    effective: ids.length - missing.length,
    missing: missing.map((id) => ({ assetId: id, name: `n-${id}`, reason: 'no_caption' })),
    minRequired: 1,
  };
}

/** A folder whose pictures stop being missing once described; `change` alters it after a describe. */
function fakeFolder(ids: string[], missing: string[], change?: (described: string[]) => string[] | null) {
  const described: string[] = [];
  const calls: string[] = [];
  let extracted: string[] | null = null;
  return {
    calls,
    described,
    get extracted() {
      return extracted;
    },
    steps: {
      preview: async () => {
        calls.push('preview');
        const now = change?.(described) ?? ids;
        return coverage(
          now,
          missing.filter((m) => !described.includes(m)),
        );
      },
      describe: async (id: string) => {
        calls.push(`describe ${id}`);
        described.push(id);
      },
      extract: async (_folder: string, expected: string[]) => {
        calls.push('extract');
        extracted = expected;
        return 'profile';
      },
    },
  };
}

describe('cloud extraction road', () => {
  it('describes each missing picture with a fresh coverage after each, then extracts the ids seen', async () => {
    const f = fakeFolder(['a', 'b', 'c'], ['a', 'c']);
    const progress: CloudProgress[] = [];
    expect(await runCloudExtract('f', f.steps, (p) => progress.push(p))).toBe('profile');
    expect(f.calls).toEqual(['preview', 'describe a', 'preview', 'describe c', 'preview', 'extract']);
    expect(f.extracted).toEqual(['a', 'b', 'c']);
    expect(progress.map((p) => (p.phase === 'describe' ? `${p.done}/${p.total} ${p.name}` : p.phase))).toEqual([
      'preview',
      '0/2 n-a',
      '1/2 n-c',
      'extract',
    ]);
  });

  it.each([
    [
      'a picture added meanwhile',
      ['a', 'b'],
      ['a'],
      (described: string[]) => (described.length ? ['a', 'b', 'z'] : null),
      '品牌图片已发生变化，请重新查看后再总结',
    ],
    ['an empty folder', [], [], undefined, '文件夹里至少需要 1 张图片才能提炼'],
    [
      'more than 500 pictures',
      Array.from({ length: 501 }, (_, i) => `p${i}`),
      [],
      undefined,
      '一次最多提炼 500 张图片，这个文件夹有 501 张',
    ],
  ])('stops before extracting on %s', async (_what, ids, missing, change, message) => {
    const f = fakeFolder(ids, missing, change);
    await expect(runCloudExtract('f', f.steps, () => {})).rejects.toThrow(message);
    expect(f.calls).not.toContain('extract');
  });

  it('fails when a described picture is still missing', async () => {
    const f = fakeFolder(['a'], ['a']);
    f.steps.describe = async () => {};
    await expect(runCloudExtract('f', f.steps, () => {})).rejects.toThrow('「n-a」的品牌分析未完成，请重试');
  });

  it('stops between calls when asked, without extracting', async () => {
    const f = fakeFolder(['a', 'b'], ['a', 'b']);
    let stop = false;
    const run = runCloudExtract(
      'f',
      f.steps,
      (p) => {
        if (p.phase === 'describe' && p.done === 1) stop = true;
      },
      () => stop,
    );
    expect(await run).toBeNull();
    expect(f.calls).not.toContain('extract');
  });
});
