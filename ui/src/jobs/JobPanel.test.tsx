import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { notices } from '../common/notices';
import { installTestBackend, type TestBackend } from '../common/testBackend';
import type { DreaminaOrphan, GenJobListEntry, RecentGenSession } from '../ipc/types';
import { JobsButton } from './JobsButton';
import { resetJobsForTest } from './jobsStore';

const job = (id: string, over: Partial<GenJobListEntry> = {}) =>
  ({
    id,
    media: 'image',
    provider: 'codex',
    status: 'running',
    prompt: `画 ${id}`,
    submit_id: null,
    session_id: null,
    turn_key: null,
    created_at: 1_700_000_000,
    running: true,
    ...over,
  }) as GenJobListEntry;

const session = (id: string, over: Partial<RecentGenSession> = {}) =>
  ({
    id,
    media: 'image',
    provider: 'codex',
    status: 'done',
    prompt: `画 ${id}`,
    error: null,
    submit_id: null,
    session_id: null,
    turn_key: null,
    created_at: 1_700_000_000,
    turns: [],
    ref_assets: [],
    ...over,
  }) as RecentGenSession;

let copied: string[] = [];

function setup(handlers: TestBackend['handlers']) {
  const b = installTestBackend({ list_gen_jobs: () => [], recent_gen_sessions: () => [], ...handlers });
  render(<JobsButton />);
  return b;
}

async function openPanel() {
  fireEvent.click(screen.getByTestId('jobs-button'));
  return screen.findByTestId('job-panel');
}

const rowOf = (prompt: string) => screen.getByText(prompt).closest('[data-testid="job-row"]') as HTMLElement;
const noticeTexts = () => notices.get().map((n) => n.text);

beforeEach(() => {
  resetJobsForTest();
  notices.set([]);
  copied = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (t: string) => void copied.push(t) },
  });
});

describe('job panel', () => {
  it('shows running, failed and done jobs; a failing recent list counts as empty', async () => {
    setup({
      list_gen_jobs: () => [job('run')],
      recent_gen_sessions: () => [session('bad', { status: 'failed', error: 'codex: 额度不足' }), session('ok')],
    });
    const panel = await openPanel();
    await within(panel).findByText('画 run');
    expect(
      within(panel)
        .getAllByRole('heading', { level: 4 })
        .map((h) => h.textContent),
    ).toEqual(['进行中（1）', '失败（1）', '已完成（1）']);
    expect(within(rowOf('画 bad')).getByTestId('job-status').textContent).toBe('codex: 额度不足');
    // The cards' word, and the time it has been going.
    expect(within(rowOf('画 run')).getByTestId('job-status').textContent).toBe('生成中');
    expect(within(rowOf('画 run')).getByTestId('elapsed').textContent).toMatch(/^[\d:]+$/);
    expect(within(rowOf('画 ok')).queryByTestId('elapsed')).toBeNull();
  });

  it('keeps the active jobs when the recent list fails', async () => {
    setup({
      list_gen_jobs: () => [job('run')],
      recent_gen_sessions: () => {
        throw new Error('db: locked');
      },
    });
    const panel = await openPanel();
    await within(panel).findByText('画 run');
    expect(screen.queryByTestId('jobs-error')).toBeNull();
  });

  it('follows events of jobs it did not start, and dismisses a finished one', async () => {
    let active = [job('a')];
    const b = setup({ list_gen_jobs: () => active, dismiss_gen_job: () => null });
    const panel = await openPanel();
    await within(panel).findByText('画 a');
    act(() => b.emit('codex://chunk', { job_id: 'a', kind: 'error', message: 'jimeng: 审核未通过' }));
    expect(within(rowOf('画 a')).getByTestId('job-status').textContent).toBe('jimeng: 审核未通过');
    active = [];
    fireEvent.click(within(rowOf('画 a')).getByText('移除'));
    await waitFor(() => expect(b.argsOf('dismiss_gen_job')).toEqual([{ jobId: 'a' }]));
  });

  it('cancels a running job', async () => {
    const b = setup({ list_gen_jobs: () => [job('a')], cancel_codex_create: () => null });
    await openPanel();
    fireEvent.click(within(await screen.findByTestId('job-row')).getByText('取消'));
    await waitFor(() => expect(b.argsOf('cancel_codex_create')).toEqual([{ jobId: 'a' }]));
  });

  it('retrieves a Dreamina orphan only after confirmation, and puts it back when that fails', async () => {
    const orphan: DreaminaOrphan = {
      submit_id: 'S1',
      prompt: '雪山',
      gen_task_type: 'text2image',
      gen_status: 'success',
    };
    const b = setup({
      jimeng_retrieve_orphan: () => {
        throw new Error('未检测到即梦 CLI');
      },
    });
    act(() => b.emit('codex://jimeng-orphans', [orphan]));
    expect(screen.getByTestId('jobs-badge').textContent).toBe('1');
    const panel = await openPanel();
    fireEvent.click(within(within(panel).getByTestId('orphan-row')).getByText('取回'));
    expect(b.argsOf('jimeng_retrieve_orphan')).toEqual([]);
    fireEvent.click(within(await screen.findByTestId('job-confirm')).getByText('取回'));
    await waitFor(() => expect(noticeTexts()).toContain('取回即梦任务失败：未检测到即梦 CLI'));
    expect(b.argsOf('jimeng_retrieve_orphan')).toEqual([{ submitId: 'S1', prompt: '雪山', jobId: null }]);
    expect(within(panel).getByTestId('orphan-row')).toBeTruthy();
  });

  it('re-arms a failed Dreamina video with its own submit id, last prompt and job id', async () => {
    const b = setup({
      recent_gen_sessions: () => [
        session('v', { media: 'video', provider: 'jimeng', status: 'failed', submit_id: 'SV', prompt: '海浪' }),
      ],
      jimeng_retrieve_orphan: () => null,
    });
    await openPanel();
    fireEvent.click(within(await screen.findByTestId('job-row')).getByText('取回视频'));
    const dialog = await screen.findByTestId('job-confirm');
    expect(dialog.textContent).toContain('取回已提交的视频（继续查询，不重新生成）');
    fireEvent.click(within(dialog).getByText('取回'));
    await waitFor(() =>
      expect(b.argsOf('jimeng_retrieve_orphan')).toEqual([{ submitId: 'SV', prompt: '海浪', jobId: 'v' }]),
    );
  });

  it('Esc closes the confirmation first, then the panel', async () => {
    setup({
      recent_gen_sessions: () => [
        session('c', { media: 'video', provider: 'quorvelle-cloud', status: 'failed', turn_key: 't' }),
      ],
    });
    await openPanel();
    fireEvent.click(within(await screen.findByTestId('job-row')).getByText('取回视频'));
    await screen.findByTestId('job-confirm');
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByTestId('job-confirm')).toBeNull();
    expect(screen.getByTestId('job-panel')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByTestId('job-panel')).toBeNull();
  });

  it('copies the receipts in one click, and says when an old session has none', async () => {
    const receipts = { schemaVersion: 1, jobId: 'new', attempts: [{ attemptId: 'A', status: 'failed' }], task: null };
    setup({
      recent_gen_sessions: () => [session('new'), session('old')],
      generation_diagnostics: (a) =>
        a.jobId === 'new' ? receipts : { schemaVersion: 1, jobId: 'old', attempts: [], task: null },
    });
    await openPanel();
    await screen.findByText('画 new');
    fireEvent.click(within(rowOf('画 new')).getByTestId('job-copy-diagnostics'));
    await waitFor(() => expect(copied).toHaveLength(1));
    expect(JSON.parse(copied[0])).toEqual(receipts);
    fireEvent.click(within(rowOf('画 old')).getByTestId('job-copy-diagnostics'));
    await waitFor(() => expect(noticeTexts()).toContain('这个旧会话没有诊断记录'));
    expect(copied).toHaveLength(1);
  });
});
