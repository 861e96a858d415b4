import { describe, expect, it } from 'vitest';
import { runStepExtract, stepOutput, type StepProgress } from './stepModel';
import { confirmedProfiles } from './ProfilePicker';
import type { VisualProfileSummary } from '../ipc/types';

describe('extracting a visual-profile step', () => {
  it('describes what the preview lists, then extracts under the card scope with the text as typed', async () => {
    const calls: string[] = [];
    const progress: StepProgress[] = [];
    const d = await runStepExtract(
      { projectId: 'p1', nodeId: 'n1', name: '品牌', assetIds: ['a', 'b', 'c'], requirements: '  暖光 ' },
      {
        preview: async (ids, req) => {
          calls.push(`preview ${ids.join(',')} ${req}`);
          return ['b', 'c'];
        },
        describe: async (id) => void calls.push(`describe ${id}`),
        extract: async (args) => {
          calls.push(`extract ${JSON.stringify(args)}`);
          return { id: 'vp', version: 3 };
        },
      },
      (p) => progress.push(p),
    );
    expect(calls).toEqual([
      'preview a,b,c   暖光 ',
      'describe b',
      'describe c',
      'extract {"scopeKey":"p1:n1","name":"品牌","assetIds":["a","b","c"],"requirements":"  暖光 "}',
    ]);
    expect(progress.map((p) => (p.phase === 'describe' ? `${p.done}/${p.total}` : p.phase))).toEqual([
      'preview',
      '0/2',
      '1/2',
      'extract',
    ]);
    expect(stepOutput(d)).toEqual({ type: 'visual-profile', profileId: 'vp', version: 3 });
  });

  it('asks about no requirements when they are blank, and stops at the first failed description', async () => {
    const seen: (string | null)[] = [];
    const run = runStepExtract(
      { projectId: 'p', nodeId: 'n', name: 'x', assetIds: ['a', 'b'], requirements: '   ' },
      {
        preview: async (_, req) => {
          seen.push(req);
          return ['a', 'b'];
        },
        describe: async (id) => {
          if (id === 'a') throw new Error('云端分析失败');
        },
        extract: async () => {
          throw new Error('not reached');
        },
      },
      () => {},
    );
    await expect(run).rejects.toThrow('云端分析失败');
    expect(seen).toEqual([null]);
  });

  it('offers confirmed profiles only', () => {
    const p = (id: string, status: string) => ({ id, status }) as VisualProfileSummary;
    expect(confirmedProfiles([p('a', 'draft'), p('b', 'confirmed'), p('c', 'archived')]).map((x) => x.id)).toEqual([
      'b',
    ]);
  });
});
