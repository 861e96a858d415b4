import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, onTestFinished } from 'vitest';
import { Notices, notices } from '../common/notices';
import { installTestBackend, type TestBackend } from '../common/testBackend';
import type { ProjectDeleteImpact, ProjectSummary } from '../ipc/types';
import { canConfirm, deleteArguments, keptLine, STALE_CONFIRMATION } from './deleteRules';
import { trackSave } from '../common/pendingSaves';
import { setEngineLimits } from '../generation/engineLimits';
import { ProjectsArea } from './ProjectsArea';
import { ProjectsScreen } from './ProjectsScreen';

function project(id: string, name: string, kind = 'user'): ProjectSummary {
  return {
    id,
    name,
    workspace_path: `/p/${id}`,
    created_at: 1_700_000_000,
    asset_count: 3,
    kind,
    title_source: 'manual',
    updated_at: 1_700_000_000,
    last_opened_at: 1_700_000_000,
    archived_at: null,
  };
}

function impact(over: Partial<ProjectDeleteImpact> = {}, token = 'tok-1'): ProjectDeleteImpact {
  return {
    physical: {
      exclusive_asset_count: 2,
      exclusive_file_count: 4,
      preserved_shared_count: 1,
      preserved_unsafe_count: 0,
      confirmation: token,
    },
    project_asset_count: 3,
    thread_count: 1,
    node_count: 5,
    running_generation_count: 0,
    running_agent_count: 0,
    ...over,
  };
}

describe('deletion rules', () => {
  it.each([
    ['loaded, nothing running', impact(), false, true],
    ['still loading', null, false, false],
    ['a generation running', impact({ running_generation_count: 1 }), false, false],
    ['an Agent run unfinished', impact({ running_agent_count: 2 }), false, false],
    ['a deletion already sent', impact(), true, false],
  ])('confirm when %s: %s', (_name, i, busy, enabled) => {
    expect(canConfirm(i, busy)).toBe(enabled);
  });

  it('sends the token only with file deletion, byte for byte', () => {
    const i = impact({}, ' ab\u00e9 ');
    expect(deleteArguments('keep', i)).toBeNull();
    expect(deleteArguments('delete_exclusive', i)).toBe(' ab\u00e9 ');
  });

  it.each([
    [0, 0, ''],
    [2, 0, '2 个素材也被其他项目或素材库使用，将保留'],
    [1, 3, '1 个素材也被其他项目或素材库使用，将保留；3 个素材的文件不在可安全删除的位置，将保留'],
  ])('kept line for %i shared, %i unsafe', (shared, unsafe, text) => {
    const i = impact();
    i.physical.preserved_shared_count = shared;
    i.physical.preserved_unsafe_count = unsafe;
    expect(keptLine(i)).toBe(text);
  });
});

describe('projects screen', () => {
  let b: TestBackend;
  let list: ProjectSummary[];
  beforeEach(() => {
    notices.set([]);
    list = [project('p1', 'Wallpapers'), project('p2', '<img src=x onerror=alert(1)>', 'blank')];
    b = installTestBackend({ list_projects: () => list });
  });
  const renderScreen = (onOpen = () => {}) =>
    render(
      <>
        <ProjectsScreen onOpen={onOpen} onQuickCanvas={() => {}} />
        <Notices />
      </>,
    );

  it('lists projects with kind and members, names as plain text, and reloads on the change event', async () => {
    renderScreen();
    const rows = await screen.findAllByTestId('project-row');
    expect(rows.map((r) => within(r).getByTestId('project-name').textContent)).toEqual([
      'Wallpapers',
      '<img src=x onerror=alert(1)>',
    ]);
    expect(document.querySelector('img')).toBeNull();
    expect(within(rows[0]).getByTestId('project-kind').textContent).toBe('本地文件夹');
    expect(within(rows[0]).getByTestId('project-members').textContent).toBe('3 个素材');
    // Only folder projects can be refreshed.
    expect(within(rows[0]).queryByText('更新')).not.toBeNull();
    expect(within(rows[1]).queryByText('更新')).toBeNull();
    list = [];
    act(() => b.emit('projects://changed'));
    expect(await screen.findByTestId('empty-projects')).toBeTruthy();
  });

  it('renames in place and keeps the typed name when the back end refuses it', async () => {
    renderScreen();
    const [row] = await screen.findAllByTestId('project-row');
    let refuse = true;
    b.handlers.project_canvas_rename = () => {
      if (refuse) throw new Error('db: database is locked');
      return true;
    };
    fireEvent.doubleClick(within(row).getByTestId('project-name'));
    const input = within(row).getByTestId('project-name-input');
    fireEvent.change(input, { target: { value: '  新名字 ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await screen.findByText('重命名项目失败：读写资料库失败，请稍后重试。');
    expect(within(row).getByTestId<HTMLInputElement>('project-name-input').value).toBe('  新名字 ');
    refuse = false;
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(within(row).queryByTestId('project-name-input')).toBeNull());
    expect(b.argsOf('project_canvas_rename').at(-1)).toEqual({ projectId: 'p1', title: '新名字' });
  });

  it('creates a blank project with an empty name left to the back end', async () => {
    b.handlers.create_blank_project = ({ name }) => ({
      project: project('p3', name === '' ? '未命名项目' : String(name), 'blank'),
      imported_count: 0,
      member_count: 0,
    });
    renderScreen();
    await screen.findAllByTestId('project-row');
    fireEvent.click(screen.getByTestId('new-blank-project'));
    fireEvent.click(within(screen.getByTestId('blank-project-dialog')).getByText('创建'));
    await screen.findByText('已创建项目「未命名项目」');
    expect(b.argsOf('create_blank_project')).toEqual([{ name: '' }]);
  });

  it('reports the counts of a folder project', async () => {
    b.handlers['plugin:dialog|open'] = () => '/pictures/trip';
    b.handlers.create_project = () => ({ project: project('p4', 'trip'), imported_count: 6, member_count: 6 });
    renderScreen();
    await screen.findAllByTestId('project-row');
    fireEvent.click(screen.getByTestId('new-folder-project'));
    await screen.findByText('已创建项目「trip」：导入 6 个素材，项目共 6 个素材');
    expect(b.argsOf('create_project')).toEqual([{ workspacePath: '/pictures/trip' }]);
  });

  it('shows the refresh count', async () => {
    b.handlers.refresh_project = () => ({ added_count: 1 });
    renderScreen();
    const [row] = await screen.findAllByTestId('project-row');
    fireEvent.click(within(row).getByText('更新'));
    await screen.findByText('「Wallpapers」新增 1 个素材');
  });

  it('opens the preview, sends the token unchanged and reopens the preview when it went stale', async () => {
    let token = 'first';
    b.handlers.project_delete_impact = () => impact({}, token);
    b.handlers.delete_project = ({ confirmation }) => {
      if (confirmation !== token) throw new Error(STALE_CONFIRMATION);
      return {
        cleanup_pending: [],
        removed_members: 3,
        deleted_assets: 2,
        preserved_shared: 1,
        moved_assets: 0,
        failed_moves: [],
      };
    };
    renderScreen();
    const [row] = await screen.findAllByTestId('project-row');
    fireEvent.click(within(row).getByText('删除'));
    const dialog = await screen.findByTestId('project-delete-dialog');
    await within(dialog).findByTestId('delete-impact');
    expect(within(dialog).getByTestId('delete-impact').textContent).toBe('3 个项目素材1 条创作线程5 张画布卡片');
    fireEvent.click(within(dialog).getByText(/同时删除只属于此项目的 2 个素材/));
    // A file changed after the preview was read.
    token = 'second';
    fireEvent.click(within(dialog).getByTestId('confirm-project-delete'));
    expect((await within(dialog).findByTestId('delete-error')).textContent).toBe(STALE_CONFIRMATION);
    await waitFor(() => expect(b.argsOf('project_delete_impact')).toHaveLength(2));
    await waitFor(() => expect(within(dialog).getByTestId('confirm-project-delete')).toHaveProperty('disabled', false));
    fireEvent.click(within(dialog).getByTestId('confirm-project-delete'));
    await screen.findByText('已删除项目「Wallpapers」及 2 个素材');
    expect(b.argsOf('delete_project')).toEqual([
      { projectId: 'p1', mode: 'delete_exclusive', confirmation: 'first' },
      { projectId: 'p1', mode: 'delete_exclusive', confirmation: 'second' },
    ]);
  });

  it('keeps confirm disabled while work is running', async () => {
    b.handlers.project_delete_impact = () => impact({ running_generation_count: 1, running_agent_count: 2 });
    renderScreen();
    const [row] = await screen.findAllByTestId('project-row');
    fireEvent.click(within(row).getByText('删除'));
    const dialog = await screen.findByTestId('project-delete-dialog');
    expect((await within(dialog).findByTestId('delete-running')).textContent).toContain('生成 1，Agent 2');
    expect(within(dialog).getByTestId('confirm-project-delete')).toHaveProperty('disabled', true);
    // No workflow run is active: nothing for 停止工作流 to stop.
    await waitFor(() => expect(b.argsOf('canvas_workflow_get')).toHaveLength(1));
    expect(within(dialog).queryByTestId('stop-workflows')).toBeNull();
  });

  it('stops the active workflow runs beside the refusal, then lets the deletion go ahead', async () => {
    let workflow: { revision: number; document: Record<string, unknown> } = {
      revision: 3,
      document: {
        schema_version: 1,
        nodes: [],
        runs: [{ id: 'r', threadId: 't', status: 'waiting', order: [], steps: {} }],
      },
    };
    const active = () => (workflow.document.runs as { status: string }[])[0].status === 'waiting';
    b.handlers.canvas_workflow_get = () => workflow;
    b.handlers.canvas_workflow_save = ({ revision, document }) => {
      expect(revision).toBe(workflow.revision);
      workflow = { revision: workflow.revision + 1, document: document as Record<string, unknown> };
      return workflow.revision;
    };
    b.handlers.project_delete_impact = () => impact({ running_generation_count: active() ? 1 : 0 });
    renderScreen();
    const [row] = await screen.findAllByTestId('project-row');
    fireEvent.click(within(row).getByText('删除'));
    const dialog = await screen.findByTestId('project-delete-dialog');
    const running = await within(dialog).findByTestId('delete-running');
    expect(running.textContent).toContain(
      '项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除',
    );
    fireEvent.click(await within(running).findByText('停止工作流'));
    await waitFor(() => expect(within(dialog).getByTestId('confirm-project-delete')).toHaveProperty('disabled', false));
    expect(workflow.document.runs).toEqual([{ id: 'r', threadId: 't', status: 'stopped', order: [], steps: {} }]);
    expect(within(dialog).queryByTestId('delete-running')).toBeNull();
  });
});

describe('opening a project', () => {
  it('reads the canvas only after the view the last canvas sent on closing is stored', async () => {
    const b = installTestBackend({
      list_projects: () => [project('p1', 'Wallpapers')],
      set_active_project: () => null,
      generation_engine_limits: () => new Promise(() => {}),
      // Never answered: the canvas itself is not drawn here.
      project_canvas_get: () => new Promise(() => {}),
    });
    // The unanswered ask is kept by the module; the next file asks afresh.
    onTestFinished(() => setEngineLimits(null));
    let stored!: () => void;
    void trackSave(new Promise<void>((resolve) => (stored = resolve)));
    render(<ProjectsArea />);
    const row = await screen.findByTestId('project-row');
    fireEvent.click(within(row).getByRole('button', { name: '打开' }));
    await waitFor(() => expect(b.argsOf('set_active_project')).toHaveLength(1));
    // A few turns of the event loop: nothing may read the canvas while the save is under way.
    for (let i = 0; i < 5; i++) await act(() => Promise.resolve());
    expect(b.argsOf('project_canvas_get')).toEqual([]);
    await act(async () => stored());
    await waitFor(() => expect(b.argsOf('project_canvas_get')).toEqual([{ projectId: 'p1' }]));
  });
});
