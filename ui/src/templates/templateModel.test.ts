import { describe, expect, it } from 'vitest';
import { importAs, readTemplateFile, saveArgs, templateMeta, templatePictures, withEdits } from './templateModel';

const doc = (id: string, revision: number, extra: Record<string, unknown> = {}) => ({
  format: 'quorvelle-workflow-template',
  id,
  revision,
  name: '海报',
  description: '',
  plan: { summary: 's', nodes: [{}, {}], edges: [] },
  inputs: [],
  parameters: [],
  outputs: [{}],
  ...extra,
});

describe('template revisions', () => {
  it('saves an edit from the revision it was read at', () => {
    const edited = withEdits(doc('a', 4), '新名字', '说明');
    expect(saveArgs(edited)).toEqual({
      document: { ...doc('a', 4), name: '新名字', description: '说明' },
      expectedRevision: 4,
    });
  });

  it.each([
    ['a new id is saved from 0', 'new', 'replace', 0],
    ['a stored id is replaced from the stored revision, whatever the file says', 'a', 'replace', 7],
    ['a copy starts at 0 under a fresh id', 'a', 'copy', 0],
  ] as const)('%s', (_what, id, mode, revision) => {
    const stored = new Map([['a', 7]]);
    const out = importAs(doc(id, 3), stored, mode, () => 'ID1');
    expect(out.revision).toBe(revision);
    expect(saveArgs(out).expectedRevision).toBe(revision);
    expect(out.id).toBe(mode === 'copy' ? 'tpl-ID1' : id);
  });
});

describe('template file and pictures', () => {
  it.each([
    ['{"id":"x","name":"n"}', null],
    ['[1,2]', '无法读取流程文件，请选择 Quorvelle 导出的 .json 流程'],
    ['{"name":"no id"}', '无法读取流程文件，请选择 Quorvelle 导出的 .json 流程'],
    ['{oops', '无法读取流程文件，请选择 Quorvelle 导出的 .json 流程'],
  ])('reads %j', async (text, problem) => {
    const read = readTemplateFile(new Blob([text]));
    if (problem) await expect(read).rejects.toThrow(problem);
    else expect((await read).id).toBe('x');
  });

  it('refuses a file over 32 MB without reading it', async () => {
    const unread = { size: 32_000_001, text: () => Promise.reject(new Error('read')) } as unknown as Blob;
    await expect(readTemplateFile(unread)).rejects.toThrow('流程数据包超过 32 MB，请减少携带的素材');
  });

  it('shows only raster data URLs of the inputs, never links or SVG', () => {
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    const d = doc('a', 1, {
      inputs: [
        {
          content: {
            images: [
              { dataUrl: png },
              { dataUrl: 'data:image/svg+xml;base64,PHN2Zz4=' },
              { dataUrl: 'https://example.com/a.png' },
              { dataUrl: 'data:image/png;base64,AA"onerror=x' },
              { dataUrl: 42 },
            ],
          },
        },
        null,
        { content: { images: [{ dataUrl: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' }] } },
      ],
    });
    expect(templatePictures(d)).toEqual([png, 'data:image/gif;base64,R0lGODlhAQABAAAAACw=']);
    expect(templateMeta(d)).toMatchObject({ id: 'a', revision: 1, steps: 2, inputs: 3, outputs: 1 });
  });
});
