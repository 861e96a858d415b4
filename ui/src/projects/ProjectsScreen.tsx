// The project list: make a project from a folder or blank, rename, refresh, open and delete.
import { useState } from 'react';
import { Modal } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import { errorText } from '../ipc/transport';
import { createBlankProject, createProject, openDialog, refreshProject, renameProject } from '../ipc/commands';
import type { ProjectDeleteMode, ProjectDeletionOutcome, ProjectSummary } from '../ipc/types';
import { DeleteProjectDialog } from './DeleteProjectDialog';
import { useProjects } from './useProjects';
import './projects.css';
import { TemplateLibrary } from '../templates/TemplateLibrary';
import { ProjectOverview } from './overview/ProjectOverview';
import { ErrorText } from '../common/ErrorText';

export const BLANK_PROJECT_NAME = '未命名项目';

const KIND_TEXT: Record<string, string> = { user: '本地文件夹', blank: '空白项目', builtin: '内置项目' };

function when(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

function BlankProjectDialog(props: { onSubmit: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  return (
    <Modal
      title="新建空白项目"
      onClose={props.onCancel}
      testId="blank-project-dialog"
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button className="primary" onClick={() => props.onSubmit(name)}>
            创建
          </button>
        </>
      }
    >
      <label className="field">
        <span>项目名称</span>
        <input
          autoFocus
          value={name}
          placeholder={BLANK_PROJECT_NAME}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            props.onSubmit(name);
          }}
        />
      </label>
    </Modal>
  );
}

function NameCell(props: { project: ProjectSummary; onRenamed: () => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    const title = draft.trim();
    if (!title || title === props.project.name) {
      setDraft(null);
      return;
    }
    renameProject(props.project.id, title).then(
      () => {
        setDraft(null);
        props.onRenamed();
      },
      // The typed name stays in the field so that nothing is lost.
      (e) => reportError('重命名项目失败', e),
    );
  };
  if (draft === null) {
    return (
      <span
        className="project-name"
        data-testid="project-name"
        title="双击重命名"
        onDoubleClick={() => setDraft(props.project.name)}
      >
        {props.project.name}
      </span>
    );
  }
  return (
    <input
      className="project-name-input"
      data-testid="project-name-input"
      aria-label="项目名称"
      autoFocus
      value={draft}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          commit();
        } else if (e.key === 'Escape') {
          e.stopPropagation();
          setDraft(null);
        }
      }}
    />
  );
}

const NO_PROJECTS: ProjectSummary[] = [];

// The store's refusal of a second project on one folder.
const FOLDER_TAKEN = 'UNIQUE constraint failed: projects.workspace_key';

export function ProjectsScreen(props: { onOpen: (p: ProjectSummary) => void; onQuickCanvas: () => void }) {
  const { projects, error, reload } = useProjects();
  const [creating, setCreating] = useState<string | null>(null);
  const [askBlank, setAskBlank] = useState(false);
  const [templates, setTemplates] = useState(false);
  const [overview, setOverview] = useState(false);
  const [deleting, setDeleting] = useState<ProjectSummary | null>(null);
  const [refreshing, setRefreshing] = useState<string | null>(null);
  // A folder that already has a project: which one, and the back end's own words.
  const [taken, setTaken] = useState<{ project: ProjectSummary | null; raw: string } | null>(null);

  const fromFolder = async () => {
    const picked = await openDialog({ title: '选择项目文件夹', directory: true, multiple: false }).catch((e) => {
      reportError('打开文件夹选择失败', e);
      return null;
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setCreating('正在从文件夹创建项目并导入图片…');
    setTaken(null);
    try {
      const r = await createProject(path);
      notify(`已创建项目「${r.project.name}」：导入 ${r.imported_count} 个素材，项目共 ${r.member_count} 个素材`);
      reload();
    } catch (e) {
      const raw = errorText(e);
      if (raw.includes(FOLDER_TAKEN)) {
        const folder = path.replace(/[\\/]+$/, '');
        setTaken({ project: projects?.find((p) => p.workspace_path === folder) ?? null, raw });
      } else {
        reportError('创建项目失败', e);
      }
    } finally {
      setCreating(null);
    }
  };

  const blank = (name: string) => {
    setAskBlank(false);
    setCreating('正在创建项目…');
    createBlankProject(name.trim())
      .then(
        (r) => {
          notify(`已创建项目「${r.project.name}」`);
          reload();
        },
        (e) => reportError('创建项目失败', e),
      )
      .finally(() => setCreating(null));
  };

  const refresh = (p: ProjectSummary) => {
    setRefreshing(p.id);
    refreshProject(p.id)
      .then(
        (r) => {
          notify(r.added_count > 0 ? `「${p.name}」新增 ${r.added_count} 个素材` : `「${p.name}」没有新图片`);
          reload();
        },
        (e) => reportError('更新项目失败', e),
      )
      .finally(() => setRefreshing(null));
  };

  const deleted = (outcome: ProjectDeletionOutcome, mode: ProjectDeleteMode) => {
    const name = deleting?.name ?? '';
    setDeleting(null);
    notify(
      mode === 'keep'
        ? `已删除项目「${name}」，素材保留在素材库`
        : `已删除项目「${name}」及 ${outcome.deleted_assets} 个素材`,
    );
    if (outcome.cleanup_pending.length > 0) reportError('部分文件稍后清理', outcome.cleanup_pending[0]);
    reload();
  };

  return (
    <div className="projects" data-testid="projects-screen">
      <div className="toolbar">
        <h2 className="projects-title">项目</h2>
        <div className="toolbar-spacer" />
        <button onClick={() => setOverview(true)} data-testid="open-overview">
          项目素材总览
        </button>
        <button onClick={() => setTemplates(true)} data-testid="open-templates">
          模板库
        </button>
        <button onClick={props.onQuickCanvas} data-testid="quick-canvas">
          快速画布
        </button>
        <button onClick={() => setAskBlank(true)} disabled={creating !== null} data-testid="new-blank-project">
          新建空白项目
        </button>
        <button
          className="primary"
          onClick={() => void fromFolder()}
          disabled={creating !== null}
          data-testid="new-folder-project"
        >
          从文件夹新建
        </button>
      </div>
      {creating && (
        <div className="progress-line" role="status" data-testid="project-progress">
          {creating}
        </div>
      )}
      {taken && (
        <div className="save-error" role="alert" data-testid="folder-taken">
          <span>
            {taken.project ? `这个文件夹已经有项目「${taken.project.name}」。` : '这个文件夹已经有一个项目。'}
          </span>
          {taken.project && (
            <button className="primary" onClick={() => props.onOpen(taken.project!)}>
              打开该项目
            </button>
          )}
          <details className="raw">
            <summary>详情</summary>
            <pre>{taken.raw}</pre>
          </details>
          <button className="icon-button" aria-label="关闭" onClick={() => setTaken(null)}>
            ×
          </button>
        </div>
      )}
      {error && (
        <div className="error-text" role="alert" data-testid="projects-error">
          <ErrorText text={error} />
        </div>
      )}
      {projects && projects.length === 0 && (
        <div className="empty" data-testid="empty-projects">
          <h3>还没有项目</h3>
          <p>从一个图片文件夹新建项目，或新建一个空白项目开始创作。</p>
        </div>
      )}
      {projects && projects.length > 0 && (
        <ul className="project-list" data-testid="project-list">
          {projects.map((p) => (
            <li key={p.id} className="project-row" data-testid="project-row" data-project-id={p.id}>
              <div className="project-main">
                <NameCell project={p} onRenamed={reload} />
                <span className="muted project-meta">
                  <span data-testid="project-kind">{KIND_TEXT[p.kind] ?? p.kind}</span>
                  <span data-testid="project-members">{p.asset_count} 个素材</span>
                  <span>最近打开 {when(p.last_opened_at)}</span>
                </span>
              </div>
              <div className="project-actions">
                <button className="primary" onClick={() => props.onOpen(p)}>
                  打开
                </button>
                {p.kind === 'user' && (
                  <button onClick={() => refresh(p)} disabled={refreshing === p.id}>
                    {refreshing === p.id ? '正在更新…' : '更新'}
                  </button>
                )}
                <button className="danger-text" onClick={() => setDeleting(p)}>
                  删除
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {askBlank && <BlankProjectDialog onSubmit={blank} onCancel={() => setAskBlank(false)} />}
      {deleting && <DeleteProjectDialog project={deleting} onDone={deleted} onCancel={() => setDeleting(null)} />}
      {templates && <TemplateLibrary onClose={() => setTemplates(false)} />}
      {overview && <ProjectOverview projects={projects ?? NO_PROJECTS} onClose={() => setOverview(false)} />}
    </div>
  );
}
