import { describe, expect, it } from 'vitest';
import { testAsset } from '../../common/testAsset';
import type { GenerationSessionDetails, SessionTurn } from '../../ipc/types';
import { emptyText, turnToPack, turnView } from './historyView';

const turn = (fields: Partial<SessionTurn> = {}): SessionTurn => ({
  submit_id: 's1',
  project_id: null,
  provider: 'codex',
  reference_node_ids: [],
  prompt: '雪山',
  media: 'image',
  video_options: null,
  ratio: '16:9',
  turn_key: 't1',
  applied_prompt: null,
  prompt_raw: null,
  images: [],
  ...fields,
});

describe('a turn of the generation record', () => {
  it.each([
    ['no other texts', {}, null, null],
    ['the same texts', { applied_prompt: '雪山', prompt_raw: '雪山' }, null, null],
    ['other texts', { applied_prompt: '雪山，清晨', prompt_raw: 'raw' }, '雪山，清晨', 'raw'],
    ['empty texts', { applied_prompt: '', prompt_raw: '' }, null, null],
  ])('shows the applied and raw prompts only where they differ (%s)', (_, fields, applied, raw) => {
    const v = turnView(turn(fields), 0);
    expect([v.applied, v.raw]).toEqual([applied, raw]);
  });

  it('lists provider, media, ratio and the plain video options', () => {
    const v = turnView(turn({ media: 'video', video_options: { duration: 5, nested: { a: 1 }, fps: null } }), 0);
    expect(v.facts).toEqual(['codex', 'video', '16:9', 'duration: 5']);
  });

  it('names references by their assets, with the annotation tokens of an "anno:" record', () => {
    const anno = {
      ...testAsset('anno:x', { name: 'x-标注.png', store_path: '/lib/annotations/x.png' }),
      caption: null,
      sections: [{ title: '标注', body: '1. 天空' }],
      dimensions: null,
      parse_status: null,
    };
    expect(turnView(turn({ ref_assets: [anno], references: ['/lib/annotations/x.png'] }), 0).references).toEqual([
      { name: 'x-标注.png', path: '/lib/annotations/x.png', annotation: '1. 天空' },
    ]);
    // Without resolved assets the paths themselves are named.
    expect(turnView(turn({ references: ['/a/b.png'] }), 0).references).toEqual([
      { name: 'b.png', path: '/a/b.png', annotation: null },
    ]);
  });

  it('says an empty record of a generated picture lies in another project', () => {
    const h = { turns: [] } as unknown as GenerationSessionDetails;
    expect(emptyText(h, true)).toBe('这张图片的生成记录不在当前项目中');
    expect(emptyText(h, false)).toBe('没有生成记录');
    expect(emptyText({ ...h, turns: [turn()] }, true)).toBeNull();
  });

  it('loads a turn back as a prompt card: library pictures as cards, kept-aside mark-ups as paths', () => {
    const withCaption = (id: string, store_path: string) => ({
      ...testAsset(id, { name: id, store_path, width: 10, height: 20 }),
      caption: null,
      sections: null,
      dimensions: null,
      parse_status: null,
    });
    const t = turn({
      prompt: '按标注修改',
      provider: 'codex-cli',
      ratio: '1:1',
      references: ['/lib/a.png', '/lib/annotations/x.png', '/gone.png', '/lib/a.png', '/lib/b.png'],
      ref_assets: [
        withCaption('A', '/lib/a.png'),
        withCaption('anno:x', '/lib/annotations/x.png'),
        withCaption('B', '/lib/b.png'),
      ],
    });
    expect(turnToPack(t, 'P')).toEqual({
      projectId: 'P',
      prompt: '按标注修改',
      ratio: '1:1',
      provider: 'codex-cli',
      // In the turn's order, each picture once; a path without a record is left out.
      references: [
        { id: 'A', name: 'A', width: 10, height: 20 },
        { id: 'B', name: 'B', width: 10, height: 20 },
      ],
      loose: [{ path: '/lib/annotations/x.png', name: 'anno:x', width: 10, height: 20 }],
    });
    expect(turnToPack(turn(), 'P')).toMatchObject({ references: [], loose: [] });
  });
});
