import { Profiler } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc/client';
import { installTestBackend } from '../../common/testBackend';
import { ReplicationManager } from './ReplicationManager';
import {
  acquiredReference,
  acquisitionActions,
  caseId,
  DEFAULT_PERSONA,
  DEFAULT_RULES,
  editablePreferences,
  generationArgs,
  generationView,
  INTERRUPTED_TEXT,
  offered,
  preferenceDefaults,
  saveData,
  usableProducts,
  withLocal,
  type Acquisition,
  type CaseItem,
  type Job,
} from './model';

afterEach(() => setTransport(null));

describe('replication model', () => {
  it('makes record ids of UUIDs without dashes', () => {
    expect(caseId('0F8FAD5B-D9CB-469F-A165-70867728950E')).toBe('0f8fad5bd9cb469fa16570867728950e');
  });

  it.each([
    [null, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ products: [] }, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ persona: '  ', rules: 5, products: [] }, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ persona: '主播', rules: '短句', products: [] }, '主播', '短句'],
  ])('new cases start from the stored preferences or ours: %j', (prefs, persona, rules) => {
    expect(preferenceDefaults(prefs)).toEqual({ persona, rules });
  });

  it.each([
    [{ services: [{ operation: 'video-analysis', available: true, credits: 5 }] }, 5],
    [{ services: [{ operation: 'video-analysis', available: false, credits: 5 }] }, null],
    [{ services: [{ operation: 'video-analysis', available: true, credits: 0 }] }, null],
    [{ services: [{ operation: 'text-rewrite', available: true, credits: 1 }] }, null],
    [{ services: 'all' }, null],
    ['offline', null],
  ])('offers a service only when the cloud says it is available with credits: %j', (caps, credits) => {
    expect(offered(caps, 'video-analysis')).toBe(credits);
  });

  it('sends a case without what the listing added, and lays local versions over the listing', () => {
    const listed: CaseItem = {
      id: 'a'.repeat(32),
      kind: 'case',
      projectId: 'p',
      title: '旧',
      step: 2,
      createdAt: '2026',
      analysisJob: { id: 'j', state: 'queued' },
      reference: { id: 'r' },
      mediaPath: '/v.mp4',
    };
    expect(saveData(listed, { title: '新' })).toEqual({
      id: listed.id,
      kind: 'case',
      projectId: 'p',
      title: '新',
      step: 2,
    });
    const fresh: CaseItem = { id: 'b'.repeat(32), kind: 'case', projectId: 'p', step: 1 };
    const shown = withLocal(
      [listed],
      new Map([
        [listed.id, { ...listed, title: '改', analysisJob: { id: 'j', state: 'stale' } }],
        [fresh.id, fresh],
      ]),
    );
    expect(shown.map((c) => [c.id[0], c.title])).toEqual([
      ['b', undefined],
      ['a', '改'],
    ]);
    expect(shown[1].analysisJob).toEqual({ id: 'j', state: 'queued' });
  });
});

describe('Douyin acquisitions', () => {
  it.each([
    ['starting', { running: true, cancel: true, login: false, retry: false }],
    ['waiting', { running: true, cancel: true, login: false, retry: false }],
    ['downloading', { running: true, cancel: true, login: false, retry: false }],
    ['needs_login', { running: false, cancel: false, login: true, retry: false }],
    ['failed', { running: false, cancel: false, login: false, retry: true }],
    ['cancelled', { running: false, cancel: false, login: false, retry: true }],
    ['interrupted', { running: false, cancel: false, login: false, retry: true }],
    ['ready', { running: false, cancel: false, login: false, retry: false }],
  ])('offers for %s: %j', (state, offers) => {
    expect(acquisitionActions(state)).toEqual(offers);
  });

  it('takes the reference of the newest ready acquisition only', () => {
    const a = (state: string, ref?: unknown): Acquisition =>
      ({ id: state, kind: 'douyin', state, reference: ref }) as Acquisition;
    expect(acquiredReference([a('failed', { id: 'x' }), a('ready', { id: 'r2' }), a('ready', { id: 'r1' })])).toBe(
      'r2',
    );
    expect(acquiredReference([a('ready', null), a('ready', { id: '' }), a('downloading', { id: 'x' })])).toBeNull();
  });
});

describe('generation', () => {
  const job = (state: string, extra: Partial<Job> = {}): Job => ({ id: 'g', state, operation: 'generate', ...extra });
  it.each([
    [undefined, { label: '', running: false, canGenerate: true, canImport: false, canExport: false }],
    [job('generating', { message: '生成进度见画板会话' }), { running: true, canGenerate: false, canImport: false }],
    [job('interrupted'), { note: INTERRUPTED_TEXT, running: false, canImport: false, canExport: false }],
    [
      job('failed', { error: '生成未完成，可回到会话查询原任务' }),
      { note: '生成未完成，可回到会话查询原任务', canImport: false },
    ],
    [
      job('completed', { outputAssetId: 'a', outputPath: '/v.mp4' }),
      { canGenerate: false, canImport: true, canExport: true },
    ],
    [job('completed', { outputAssetId: 'a', outputPath: null }), { canImport: true, canExport: false }],
    [job('imported', { outputAssetId: 'a', outputPath: '/v.mp4' }), { canImport: false, canExport: true }],
  ])('answers from the tracked state: %j', (j, want) => {
    expect(generationView(j)).toMatchObject(want);
  });

  it('sends the canvas generation under the record own job id and turn key', () => {
    const form = { prompt: '新品开箱', productId: 'p', duration: 6, ratio: '9:16' };
    const rec = job('generating', { generationJobId: 'replication-abc', generationTurnKey: 'f'.repeat(32) });
    expect(generationArgs(rec, 'proj', 'thread', form)).toMatchObject({
      jobId: 'replication-abc',
      turnKey: 'f'.repeat(32),
      projectId: 'proj',
      threadId: 'thread',
      media: 'video',
      count: 1,
      videoOptions: { duration: 6 },
    });
    expect(() => generationArgs(job('generating'), 'proj', 'thread', form)).toThrow();
  });
});

describe('preferences', () => {
  it('edits the stored document: ours fill blanks, bad products go, unknown keys stay', () => {
    const p = editablePreferences({
      rules: '短句',
      products: [{ id: 'a', name: '杯子', description: '保温', sku: 7 }, 'junk', { id: 'b' }],
      extra: { keep: true },
    });
    expect(p).toEqual({
      persona: DEFAULT_PERSONA,
      rules: '短句',
      products: [
        { id: 'a', name: '杯子', description: '保温', sku: 7 },
        { id: 'b', name: '', description: '' },
      ],
      extra: { keep: true },
    });
    expect(usableProducts(p).map((x) => x.id)).toEqual(['a']);
  });
});

describe('复刻任务', () => {
  it('saves a new case at once, and keeps a refused one on screen with the reason', async () => {
    let refuse = false;
    const b = installTestBackend({
      video_replication: (a) => {
        switch (a.action) {
          case 'case-list':
            return [];
          case 'preferences':
            return { persona: '主播', rules: '短句', products: [] };
          case 'capabilities':
            return { services: [] };
          case 'case-save':
            if (refuse) throw new Error('title 格式或长度无效');
            return { ...(a.data as object), createdAt: 'now' };
          default:
            throw new Error('未知视频复刻操作');
        }
      },
    });
    render(<ReplicationManager projectId="p1" onClose={() => {}} />);
    await waitFor(() => expect(screen.getByText('还没有复刻任务')).toBeTruthy());
    await waitFor(() => expect(b.argsOf('video_replication').some((a) => a.action === 'preferences')).toBe(true));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '新建复刻任务' }));
    });
    const saves = b.argsOf('video_replication').filter((a) => a.action === 'case-save');
    expect(saves).toHaveLength(1);
    const data = saves[0].data as Record<string, unknown>;
    expect(saves[0].projectId).toBe('p1');
    expect(data.id).toMatch(/^[0-9a-f]{32}$/);
    expect(data).toMatchObject({ title: '未命名复刻任务', step: 1, persona: '主播', rules: '短句', kind: 'case' });

    refuse = true;
    const name = screen.getByRole('textbox', { name: '任务名称' });
    fireEvent.change(name, { target: { value: '改过的名字' } });
    await act(async () => {
      fireEvent.keyDown(name, { key: 'Enter' });
    });
    expect(screen.getByTestId('rep-error').textContent).toBe('title 格式或长度无效');
    expect(screen.getAllByTestId('rep-case')[0].textContent).toContain('改过的名字');
  });

  it('asks for the cases every 2.5 s and draws nothing when the reply is unchanged', async () => {
    vi.useFakeTimers();
    try {
      let reply: unknown[] = [{ id: 'a'.repeat(32), kind: 'case', projectId: 'p1', title: '一', step: 1 }];
      const b = installTestBackend({
        video_replication: (a) =>
          a.action === 'case-list' ? reply : a.action === 'preferences' ? { products: [] } : {},
      });
      let commits = 0;
      render(
        <Profiler id="rep" onRender={() => commits++}>
          <ReplicationManager projectId="p1" onClose={() => {}} />
        </Profiler>,
      );
      await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
      expect(screen.getAllByTestId('rep-case')).toHaveLength(1);
      const lists = () => b.argsOf('video_replication').filter((a) => a.action === 'case-list').length;
      const [asked, drawn] = [lists(), commits];
      await act(async () => void (await vi.advanceTimersByTimeAsync(2500 * 4)));
      expect(lists()).toBe(asked + 4);
      expect(commits).toBe(drawn);
      reply = [...reply, { id: 'b'.repeat(32), kind: 'case', projectId: 'p1', title: '二', step: 2 }];
      await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
      expect(screen.getAllByTestId('rep-case')).toHaveLength(2);
      expect(commits).toBeGreaterThan(drawn);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('复刻任务 steps', () => {
  const ID = 'c'.repeat(32);
  const step4: CaseItem = {
    id: ID,
    kind: 'case',
    projectId: 'p1',
    title: '杯子',
    step: 4,
    sourceMethod: 'local',
    referenceId: 'r'.repeat(32),
    appliedAnalysisId: 'a'.repeat(32),
    appliedRewriteId: 'w'.repeat(32),
    analysisText: '分析',
    rewrittenText: '镜头一：新杯子',
    rewriteJob: { id: 'w'.repeat(32), state: 'rewritten', rewrittenText: '镜头一：新杯子' },
  };
  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it('submits a generation once under its record ids; an interrupted one is never sent again', async () => {
    vi.useFakeTimers();
    try {
      let jobs: Job[] = [];
      let refuseSubmission: (e: Error) => void = () => {};
      const record: Job = {
        id: 'g'.repeat(32),
        state: 'generating',
        operation: 'generate',
        caseId: ID,
        generationJobId: `replication-${'g'.repeat(32)}`,
        generationTurnKey: 't'.repeat(32),
      };
      const b = installTestBackend({
        video_replication: (a) => {
          switch (a.action) {
            case 'case-list':
              return [step4];
            case 'preferences':
              return { persona: '主播', rules: '短句', products: [{ id: 'cup', name: '杯子', description: '保温杯' }] };
            case 'list':
              return jobs;
            case 'create':
              return record;
            default:
              return { services: [] };
          }
        },
        project_thread_create: (a) => ({ ...(a.value as object), createdAt: 1 }),
        codex_create_image: () => new Promise((_, refuse) => (refuseSubmission = refuse)),
      });
      render(<ReplicationManager projectId="p1" onClose={() => {}} />);
      await advance(100);
      fireEvent.click(screen.getByTestId('rep-case'));
      await advance(100);
      fireEvent.click(screen.getByRole('button', { name: '生成视频' }));
      await advance(100);
      const [created] = b.argsOf('video_replication').filter((a) => a.action === 'create');
      expect(created.data).toMatchObject({
        operation: 'generate',
        caseId: ID,
        prompt: '镜头一：新杯子',
        product: { id: 'cup', name: '杯子', description: '保温杯' },
        duration: 5,
        ratio: '9:16',
      });
      const [sent] = b.argsOf('codex_create_image');
      expect(sent).toMatchObject({ jobId: record.generationJobId, turnKey: record.generationTurnKey, projectId: 'p1' });
      expect(sent.threadId).toBe((b.argsOf('project_thread_create')[0].value as { id: string }).id);

      // Before the generation job exists the back end reads the record as interrupted.
      jobs = [{ ...record, state: 'interrupted', message: INTERRUPTED_TEXT }];
      await advance(2500);
      expect(screen.getByTestId('rep-generate-state').textContent).toBe('正在提交生成');

      refuseSubmission(new Error('积分不足'));
      await advance(2500 * 4);
      expect(screen.getByTestId('rep-generate-state').textContent).toBe(`已中断：${INTERRUPTED_TEXT}`);
      expect(screen.getByRole('alert').textContent).toBe('积分不足');
      expect(b.argsOf('codex_create_image')).toHaveLength(1);
      expect(b.argsOf('video_replication').filter((a) => a.action === 'create')).toHaveLength(1);

      // A finished one is imported from its output.
      jobs = [{ ...record, state: 'completed', outputAssetId: 'v1', outputPath: '/lib/v1.mp4' }];
      await advance(2500);
      fireEvent.click(screen.getByRole('button', { name: '导入素材库' }));
      await advance(100);
      expect(b.argsOf('video_replication').find((a) => a.action === 'import')?.data).toEqual({ id: record.id });
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps refused preferences on screen with the reason, and stores accepted ones', async () => {
    let refuse = true;
    const b = installTestBackend({
      video_replication: (a) => {
        if (a.action === 'case-list') return [];
        if (a.action === 'preferences') return { products: [], theme: 'kept' };
        if (a.action === 'save-preferences') {
          if (refuse) throw new Error('name 需为 1–100 字');
          return a.data;
        }
        return { services: [] };
      },
    });
    render(<ReplicationManager projectId="p1" onClose={() => {}} />);
    await waitFor(() => expect(b.argsOf('video_replication').some((a) => a.action === 'preferences')).toBe(true));
    fireEvent.click(screen.getByRole('button', { name: '偏好设置' }));
    fireEvent.change(screen.getByRole('textbox', { name: '默认人设' }), { target: { value: '店长' } });
    fireEvent.click(screen.getByRole('button', { name: '添加产品' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '保存偏好' }));
    });
    expect(screen.getByTestId('rep-prefs-error').textContent).toBe('名称需为 1–100 个字。 详情');
    expect(screen.getByRole<HTMLTextAreaElement>('textbox', { name: '默认人设' }).value).toBe('店长');
    expect(screen.getAllByTestId('rep-product')).toHaveLength(1);

    refuse = false;
    fireEvent.change(screen.getByRole('textbox', { name: '产品名称' }), { target: { value: '杯子' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '保存偏好' }));
    });
    const saved = b
      .argsOf('video_replication')
      .filter((a) => a.action === 'save-preferences')
      .at(-1)!.data;
    expect(saved).toMatchObject({ persona: '店长', theme: 'kept', products: [{ name: '杯子', description: '' }] });
    expect(screen.getByText('已保存')).toBeTruthy();
    // New cases start from what was stored.
    fireEvent.click(screen.getByRole('button', { name: '新建复刻任务' }));
    await waitFor(() =>
      expect(b.argsOf('video_replication').find((a) => a.action === 'case-save')?.data).toMatchObject({
        persona: '店长',
      }),
    );
  });

  it('fetches a Douyin share text for the case and binds the reference it brings', async () => {
    vi.useFakeTimers();
    try {
      const fresh: CaseItem = { id: ID, kind: 'case', projectId: 'p1', title: '抖音', step: 1, sourceMethod: 'douyin' };
      let listed: CaseItem = fresh;
      let acquisitions: Acquisition[] = [];
      const b = installTestBackend({
        video_replication: (a) => {
          const data = a.data as Record<string, unknown>;
          switch (a.action) {
            case 'case-list':
              return [listed];
            case 'douyin-list':
              return acquisitions;
            case 'douyin-create':
            case 'douyin-retry':
              acquisitions = [{ id: 'd1', kind: 'douyin', caseId: ID, state: 'starting', message: '正在打开抖音页面' }];
              return acquisitions[0];
            case 'case-save':
              return data;
            default:
              return { products: [] };
          }
        },
      });
      render(<ReplicationManager projectId="p1" onClose={() => {}} />);
      await advance(100);
      fireEvent.click(screen.getByTestId('rep-case'));
      await advance(100);
      fireEvent.change(screen.getByRole('textbox', { name: '抖音分享文字' }), {
        target: { value: '复制打开抖音 https://v.douyin.com/iRNBho5s/' },
      });
      fireEvent.click(screen.getByRole('button', { name: '获取视频' }));
      await advance(100);
      expect(b.argsOf('video_replication').find((a) => a.action === 'douyin-create')?.data).toEqual({
        text: '复制打开抖音 https://v.douyin.com/iRNBho5s/',
        caseId: ID,
      });
      expect(screen.getByRole('status', { name: '正在获取抖音视频' })).toBeTruthy();
      expect(screen.getByRole('button', { name: '获取视频' })).toHaveProperty('disabled', true);

      acquisitions = [{ ...acquisitions[0], state: 'failed', message: '抖音未允许下载此视频' }];
      await advance(1500);
      fireEvent.click(screen.getByRole('button', { name: '重新获取' }));
      await advance(100);
      expect(b.argsOf('video_replication').find((a) => a.action === 'douyin-retry')?.data).toEqual({
        id: 'd1',
        caseId: ID,
      });

      // Ready: the case list finds the reference through the acquisition; the case keeps it.
      acquisitions = [{ ...acquisitions[0], state: 'ready', reference: { id: 'r'.repeat(32), name: '猫.mp4' } }];
      listed = { ...fresh, referenceId: 'r'.repeat(32), reference: { id: 'r'.repeat(32), name: '猫.mp4' } };
      await advance(2500);
      const saves = b.argsOf('video_replication').filter((a) => a.action === 'case-save');
      expect(saves.at(-1)!.data).toMatchObject({ referenceId: 'r'.repeat(32), step: 2 });
    } finally {
      vi.useRealTimers();
    }
  });
});
