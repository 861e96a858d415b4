import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { installTestBackend, type TestBackend } from '../../common/testBackend';
import { testAsset } from '../../common/testAsset';
import type { AssetWithCaption, LinkedPrompt } from '../../ipc/types';
import { refreshOne, rowsInView } from './promptedList';
import { PromptedView } from './PromptedView';
import { takePackFor } from '../../common/packHandoff';
import { PackDialog } from './PackDialog';
import { captionText, inSelectionOrder, linkToEach, saveCaptionAsPrompt, updateArgs } from './promptOps';
import { PromptsSection } from './PromptsSection';
import { SelectionPrompts } from './SelectionPrompts';

/** Prompts and links kept as the back end keeps them: a re-link replaces the row and goes last. */
function promptStore(assets: string[]) {
  const prompts = new Map<string, Omit<LinkedPrompt, 'role'>>();
  let links: { assetId: string; promptId: string; role: string }[] = [];
  let next = 0;
  return {
    prompts,
    handlers: {
      create_prompt: (a: Record<string, unknown>) => {
        const id = `P${++next}`;
        prompts.set(id, {
          id,
          title: (a.title as string | null | undefined) ?? null,
          body: a.body as string,
          kind: (a.kind as string | null | undefined) ?? null,
          source_model: null,
          created_at: 1,
          updated_at: 1,
        });
        return id;
      },
      update_prompt: (a: Record<string, unknown>) => {
        const p = prompts.get(a.id as string);
        if (p)
          prompts.set(p.id, { ...p, title: (a.title as string | null | undefined) ?? null, body: a.body as string });
        return null;
      },
      delete_prompt: (a: Record<string, unknown>) => {
        prompts.delete(a.id as string);
        links = links.filter((l) => l.promptId !== a.id);
        return null;
      },
      link_prompt: (a: Record<string, unknown>) => {
        const l = a as { assetId: string; promptId: string; role: string };
        if (!assets.includes(l.assetId) || !prompts.has(l.promptId))
          throw new Error('db: FOREIGN KEY constraint failed');
        links = links.filter((x) => !(x.assetId === l.assetId && x.promptId === l.promptId));
        links.push({ assetId: l.assetId, promptId: l.promptId, role: l.role });
        return null;
      },
      unlink_prompt: (a: Record<string, unknown>) => {
        links = links.filter((x) => !(x.assetId === a.assetId && x.promptId === a.promptId));
        return null;
      },
      list_prompts_by_asset: (a: Record<string, unknown>) =>
        links.filter((l) => l.assetId === a.assetId).map((l) => ({ ...prompts.get(l.promptId)!, role: l.role })),
    },
  };
}

const items = () => screen.queryAllByTestId('prompt-item');
const titles = () => items().map((i) => i.querySelector('.prompt-title')!.textContent);
const roles = () => screen.queryAllByTestId('prompt-role').map((r) => r.textContent);

describe('prompt arguments', () => {
  it.each([
    ['kept as typed', ' 夜景 ', ' 夜景 '],
    ['emptied', '', null],
    ['only spaces', '   ', null],
  ])('a save carries the title on screen (%s)', (_, title, sent) => {
    expect(updateArgs('P1', title, 'body')).toEqual({ id: 'P1', title: sent, body: 'body' });
  });

  it('links each picture, names the refused ones and keeps the others', async () => {
    const done: string[] = [];
    const failures = await linkToEach(
      [testAsset('a', { name: 'a.png' }), testAsset('b', { name: 'b.png' }), testAsset('c', { name: 'c.png' })],
      'P1',
      'main',
      async ({ assetId }) => {
        if (assetId === 'b') throw new Error('db: FOREIGN KEY constraint failed');
        done.push(assetId);
      },
    );
    expect(done).toEqual(['a', 'c']);
    expect(failures).toEqual([{ name: 'b.png', error: 'db: FOREIGN KEY constraint failed' }]);
  });

  it('keeps the order the pictures were picked in, leaving out those no longer listed', () => {
    const listed = ['a', 'b', 'c'].map((id) => testAsset(id));
    expect(inSelectionOrder(['c', 'gone', 'a'], listed).map((a) => a.id)).toEqual(['c', 'a']);
  });
});

describe('the prompts of one picture', () => {
  let b: TestBackend;
  let store: ReturnType<typeof promptStore>;
  beforeEach(() => {
    store = promptStore(['A']);
    b = installTestBackend(store.handlers);
  });

  const create = async (title: string, body: string, role: string) => {
    fireEvent.click(screen.getByTestId('prompt-new'));
    fireEvent.change(screen.getByLabelText('提示词标题'), { target: { value: title } });
    fireEvent.change(screen.getByLabelText('提示词内容'), { target: { value: body } });
    fireEvent.change(screen.getByLabelText('提示词角色'), { target: { value: role } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(screen.queryByTestId('prompt-editor')).toBeNull());
  };

  it('creates, links with the chosen role and shows the list in the back end order', async () => {
    render(<PromptsSection assetId="A" version={0} />);
    await screen.findByText('暂无提示词');
    await create('一', 'first', 'main');
    await create('二', 'second', 'ref');
    await waitFor(() => expect(titles()).toEqual(['一', '二']));
    expect(b.argsOf('create_prompt')[0]).toEqual({ title: '一', body: 'first', kind: 'manual' });
    expect(b.argsOf('link_prompt')).toEqual([
      { assetId: 'A', promptId: 'P1', role: 'main' },
      { assetId: 'A', promptId: 'P2', role: 'ref' },
    ]);
    expect(roles()).toEqual(['主提示词', '参考']);

    // A role change links again: the back end puts the link last and the page follows it.
    fireEvent.change(within(items()[0]).getByLabelText('改角色'), { target: { value: 'desc' } });
    await waitFor(() => expect(titles()).toEqual(['二', '一']));
    expect(roles()).toEqual(['参考', '描述']);

    // Unlink keeps the prompt itself.
    fireEvent.click(within(items()[0]).getByRole('button', { name: '解除' }));
    await waitFor(() => expect(titles()).toEqual(['一']));
    expect(store.prompts.has('P2')).toBe(true);
  });

  it('deletes only after asking', async () => {
    render(<PromptsSection assetId="A" version={0} />);
    await screen.findByText('暂无提示词');
    await create('一', 'first', 'main');
    await waitFor(() => expect(items()).toHaveLength(1));
    fireEvent.click(within(items()[0]).getByRole('button', { name: '删除' }));
    const dialog = await screen.findByTestId('prompt-delete-dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(b.argsOf('delete_prompt')).toEqual([]);
    fireEvent.click(within(items()[0]).getByRole('button', { name: '删除' }));
    fireEvent.click(within(await screen.findByTestId('prompt-delete-dialog')).getByRole('button', { name: '删除' }));
    await screen.findByText('暂无提示词');
    expect(b.argsOf('delete_prompt')).toEqual([{ id: 'P1' }]);
  });

  it('an edit sends the title on screen, null once emptied, and a refused save keeps the text', async () => {
    render(<PromptsSection assetId="A" version={0} />);
    await screen.findByText('暂无提示词');
    await create('一', 'first', 'main');
    await waitFor(() => expect(items()).toHaveLength(1));

    fireEvent.click(within(items()[0]).getByRole('button', { name: '编辑' }));
    fireEvent.change(screen.getByLabelText('提示词内容'), { target: { value: 'changed' } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(screen.queryByTestId('prompt-editor')).toBeNull());
    expect(b.argsOf('update_prompt')[0]).toEqual({ id: 'P1', title: '一', body: 'changed' });

    b.handlers.update_prompt = () => {
      throw new Error('db: database is locked');
    };
    fireEvent.click(within(items()[0]).getByRole('button', { name: '编辑' }));
    fireEvent.change(screen.getByLabelText('提示词标题'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('提示词内容'), { target: { value: 'kept text' } });
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    expect((await screen.findByTestId('prompt-error')).textContent).toContain('保存失败：读写资料库失败，请稍后重试。');
    expect(b.argsOf('update_prompt')[1]).toEqual({ id: 'P1', title: null, body: 'kept text' });
    expect(screen.getByLabelText<HTMLTextAreaElement>('提示词内容').value).toBe('kept text');
  });

  it('shows prompt text as text', async () => {
    store.handlers.create_prompt({ title: '<b>t</b>', body: '<img src=x onerror=alert(1)>', kind: 'generated' });
    store.handlers.link_prompt({ assetId: 'A', promptId: 'P1', role: 'main' });
    const { container } = render(<PromptsSection assetId="A" version={0} />);
    await screen.findByText('<img src=x onerror=alert(1)>');
    expect(container.querySelector('img, b')).toBeNull();
  });
});

describe('prompts of a selection', () => {
  const assets = [
    testAsset('A', { name: 'a.png' }),
    testAsset('B', { name: 'b.png' }),
    testAsset('C', { name: 'c.png' }),
  ];

  it('links one new prompt to each picture and names the one refused', async () => {
    // B is not in the library any more.
    const store = promptStore(['A', 'C']);
    const b = installTestBackend(store.handlers);
    render(<SelectionPrompts assets={assets} onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText('提示词内容'), { target: { value: 'shared' } });
    fireEvent.click(screen.getByRole('button', { name: '新建并关联' }));
    const outcome = await screen.findByTestId('link-outcome');
    expect(outcome.textContent).toContain('已关联 2 张图片');
    expect(outcome.textContent).toContain('b.png：读写资料库失败，请稍后重试。');
    expect(b.argsOf('create_prompt')).toEqual([{ title: null, body: 'shared', kind: 'manual' }]);
    expect(b.argsOf('link_prompt').map((a) => a.assetId)).toEqual(['A', 'B', 'C']);
  });

  it('reuses the prompt of one picture on the others with its role', async () => {
    const store = promptStore(['A', 'B', 'C']);
    const b = installTestBackend(store.handlers);
    store.handlers.create_prompt({ body: 'of B' });
    store.handlers.link_prompt({ assetId: 'B', promptId: 'P1', role: 'main' });
    render(<SelectionPrompts assets={assets} onClose={() => {}} />);
    const item = await screen.findByTestId('reuse-item');
    b.calls.length = 0;
    fireEvent.click(within(item).getByRole('button', { name: '用于其他图片' }));
    expect((await screen.findByTestId('link-outcome')).textContent).toContain('已关联 2 张图片');
    expect(b.argsOf('link_prompt')).toEqual([
      { assetId: 'A', promptId: 'P1', role: 'main' },
      { assetId: 'C', promptId: 'P1', role: 'main' },
    ]);
  });
});

describe('the prompt pack', () => {
  it.each([
    ['joined prompts', 'A one\n\n---\n\nB two', ['/s/a.png', '/s/b.png']],
    ['the placeholder', '（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）', []],
  ])('asks in selection order and shows %s with the references', async (_, prompt, references) => {
    const b = installTestBackend({
      assemble_pack: (a) => ({ prompt, references, asset_ids: a.assetIds }),
    });
    let copied: string | null = null;
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void (copied = t) },
    });
    render(<PackDialog assetIds={['B', 'A']} assets={[]} projects={[]} onOpenProject={() => {}} onClose={() => {}} />);
    const shown = await screen.findByTestId('pack-prompt');
    expect(shown.textContent).toBe(prompt);
    expect(b.argsOf('assemble_pack')).toEqual([{ assetIds: ['B', 'A'] }]);
    const imgs = [...screen.getByTestId('pack-refs').querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(imgs).toEqual(references.map((r) => `asset://${r}`));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '复制' })));
    expect(copied).toBe(prompt);
  });

  it('shows a refused assembly', async () => {
    installTestBackend({
      assemble_pack: () => {
        throw new Error('db: disk I/O error');
      },
    });
    render(<PackDialog assetIds={['A']} assets={[]} projects={[]} onOpenProject={() => {}} onClose={() => {}} />);
    expect((await screen.findByText(/^组装提示词包失败：/)).textContent).toBe(
      '组装提示词包失败：读写资料库失败，请稍后重试。 详情',
    );
  });
});

describe('a pack used for generation', () => {
  it('hands the prompt and the stored pictures, in picking order, to the chosen project once', async () => {
    installTestBackend({ assemble_pack: (a) => ({ prompt: 'P', references: ['/s/b'], asset_ids: a.assetIds }) });
    const opened: string[] = [];
    const picked = [
      testAsset('B', { name: 'b.png', store_path: '/s/b', width: 4, height: 3 }),
      testAsset('X', { name: 'gone.png', store_path: null }),
    ];
    render(
      <PackDialog
        assetIds={['B', 'X']}
        assets={picked}
        projects={[{ id: 'p1', name: '海报' }]}
        onOpenProject={(id) => opened.push(id)}
        onClose={() => {}}
      />,
    );
    await screen.findByTestId('pack-prompt');
    const go = screen.getByRole('button', { name: '用于生成' });
    // No project chosen yet: it asks first.
    expect((go as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('生成项目'), { target: { value: 'p1' } });
    fireEvent.click(go);
    expect(opened).toEqual(['p1']);
    expect(takePackFor('other')).toBeNull();
    fireEvent.click(go);
    expect(takePackFor('p1')).toEqual({
      projectId: 'p1',
      prompt: 'P',
      references: [{ id: 'B', name: 'b.png', width: 4, height: 3 }],
    });
    expect(takePackFor('p1')).toBeNull();
  });
});

describe('a caption kept as a prompt', () => {
  const sections = [
    { title: '主体', body: '雪山' },
    { title: '光影', body: '侧光' },
  ];
  it.each([
    ['the stored text', JSON.stringify({ text: '原文' }), '原文'],
    ['the sections, without a text', JSON.stringify({ sections: [] }), '- **主体**：雪山\n- **光影**：侧光'],
    ['the sections, from an unreadable document', '{', '- **主体**：雪山\n- **光影**：侧光'],
  ])('keeps %s', (_, payload, text) => {
    expect(captionText(payload, sections)).toBe(text);
  });

  it('is titled after the picture, of kind and role "desc"', async () => {
    const calls: unknown[] = [];
    await saveCaptionAsPrompt({ id: 'A', name: '雪山' }, 'text', {
      create: async (a) => (calls.push(a), 'P9'),
      link: async (a) => calls.push(a),
    });
    expect(calls).toEqual([
      { title: '雪山 · 反推', body: 'text', kind: 'desc' },
      { assetId: 'A', promptId: 'P9', role: 'desc' },
    ]);
  });
});

describe('the captioned pictures list', () => {
  const item = (id: string, fields: Partial<AssetWithCaption> = {}): AssetWithCaption => ({
    ...testAsset(id),
    caption: `caption ${id}`,
    sections: null,
    dimensions: null,
    parse_status: null,
    ...fields,
  });
  const ids = (l: AssetWithCaption[]) => l.map((a) => `${a.id}:${a.caption ?? '-'}`);
  const list = [item('a'), item('b'), item('c')];
  it.each([
    ['replaced where it stood', 'b', item('b', { caption: 'new' }), ['a:caption a', 'b:new', 'c:caption c']],
    ['left out once gone', 'b', null, ['a:caption a', 'c:caption c']],
    ['left out with nothing to show', 'c', item('c', { caption: null }), ['a:caption a', 'b:caption b']],
    [
      'kept for an annotation alone',
      'c',
      item('c', { caption: null, sections: [{ title: '标注', body: '1' }] }),
      ['a:caption a', 'b:caption b', 'c:-'],
    ],
    ['put first when new', 'd', item('d'), ['d:caption d', 'a:caption a', 'b:caption b', 'c:caption c']],
    ['not added without anything', 'd', item('d', { caption: null }), ['a:caption a', 'b:caption b', 'c:caption c']],
  ])('one picture read again is %s', (_, id, next, want) => {
    expect(ids(refreshOne(list, id, next))).toEqual(want);
  });

  it.each([
    [0, 500, { first: 0, last: 9 }],
    [1000, 500, { first: 6, last: 19 }],
    [9800, 500, { first: 94, last: 100 }],
  ])('shows the rows in view (scrolled %i)', (top, height, want) => {
    expect(rowsInView(top, height, 100, 100)).toEqual(want);
  });

  it('reads one picture again on its change event', async () => {
    let caption = 'old';
    const b = installTestBackend({
      list_prompted_assets: () => [item('a'), item('b', { caption })],
      get_prompted_asset: (a) => item(a.assetId as string, { caption }),
    });
    render(<PromptedView onClose={() => {}} />);
    await screen.findByText('old');
    caption = '<b>new</b>';
    act(() => b.emit('analyses://changed', { asset_id: 'b', kind: 'caption' }));
    await screen.findByText('<b>new</b>');
    expect(b.argsOf('list_prompted_assets')).toHaveLength(1);
    expect(b.argsOf('get_prompted_asset')).toEqual([{ assetId: 'b' }]);
  });
});
