// Deleting a project: the preview of what it touches, the choice of keeping or deleting its own
// assets, and a fresh preview whenever the back end says the one shown is out of date.
import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { deleteProject, projectDeleteImpact } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { ProjectDeleteImpact, ProjectDeleteMode, ProjectDeletionOutcome, ProjectSummary } from '../ipc/types';
import { StopWorkflows } from '../workflow/StopWorkflows';
import { projectHasActiveRuns, stopMayLift } from '../workflow/runner/stopRuns';
import { canConfirm, deleteArguments, isStaleConfirmation, keptLine, runningWork } from './deleteRules';
import { ErrorText } from '../common/ErrorText';

export function DeleteProjectDialog(props: {
  project: ProjectSummary;
  onDone: (outcome: ProjectDeletionOutcome, mode: ProjectDeleteMode) => void;
  onCancel: () => void;
}) {
  const { project } = props;
  const [impact, setImpact] = useState<ProjectDeleteImpact | null>(null);
  const [mode, setMode] = useState<ProjectDeleteMode>('keep');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Runs left active (even by a window that crashed) hold the deletion until they are stopped here.
  const [workflowsActive, setWorkflowsActive] = useState(false);
  const load = useCallback(() => {
    projectDeleteImpact(project.id).then(setImpact, (e) => setError(`读取删除影响失败：${errorText(e)}`));
    projectHasActiveRuns(project.id).then(setWorkflowsActive, () => setWorkflowsActive(false));
  }, [project.id]);
  useEffect(load, [load]);
  const preview = () => {
    setImpact(null);
    load();
  };
  const afterStop = () => {
    setError(null);
    preview();
  };

  const confirm = () => {
    if (!impact) return;
    setBusy(true);
    setError(null);
    deleteProject(project.id, mode, deleteArguments(mode, impact)).then(
      (outcome) => props.onDone(outcome, mode),
      (e) => {
        setBusy(false);
        const text = errorText(e);
        setError(text);
        // The plan changed under the user's eyes: show the new one before anything is deleted.
        if (isStaleConfirmation(text)) preview();
      },
    );
  };

  const running = impact ? runningWork(impact) : 0;
  const kept = impact ? keptLine(impact) : '';
  return (
    <Modal
      title="删除项目"
      onClose={props.onCancel}
      testId="project-delete-dialog"
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button
            className="danger"
            data-testid="confirm-project-delete"
            disabled={!canConfirm(impact, busy)}
            onClick={confirm}
          >
            {busy ? '正在删除…' : '删除项目'}
          </button>
        </>
      }
    >
      <p>
        将删除项目「<span data-testid="delete-project-name">{project.name}</span>」及其画布。
      </p>
      {!impact ? (
        !error && <p className="muted">正在计算影响…</p>
      ) : (
        <>
          <ul className="impact-list" data-testid="delete-impact">
            <li>{impact.project_asset_count} 个项目素材</li>
            <li>{impact.thread_count} 条创作线程</li>
            <li>{impact.node_count} 张画布卡片</li>
          </ul>
          {running > 0 && (
            <p className="warning" data-testid="delete-running">
              <span>
                项目仍有未完成任务（生成 {impact.running_generation_count}，Agent {impact.running_agent_count}
                ），请等待任务终态且已接受结果完成入库后再删除
              </span>
              {workflowsActive && <StopWorkflows projectId={project.id} onStopped={afterStop} />}
            </p>
          )}
          <label className="radio">
            <input type="radio" name="delete-mode" checked={mode === 'keep'} onChange={() => setMode('keep')} />
            只删除项目，素材全部留在素材库
          </label>
          <label className="radio">
            <input
              type="radio"
              name="delete-mode"
              checked={mode === 'delete_exclusive'}
              onChange={() => setMode('delete_exclusive')}
            />
            同时删除只属于此项目的 {impact.physical.exclusive_asset_count} 个素材（
            {impact.physical.exclusive_file_count} 个文件）
          </label>
          {mode === 'delete_exclusive' && kept && <p className="muted">{kept}</p>}
        </>
      )}
      {error && (
        <p className="error-text" role="alert" data-testid="delete-error">
          <span>
            <ErrorText text={error} />
          </span>
          {stopMayLift(error) && !(running > 0 && workflowsActive) && (
            <StopWorkflows projectId={project.id} onStopped={afterStop} />
          )}
        </p>
      )}
    </Modal>
  );
}
