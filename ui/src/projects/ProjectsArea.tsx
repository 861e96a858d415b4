// The projects tab: the list, or the canvas of the project that is open.
import { lazy, Suspense, useEffect, useState } from 'react';
import { notify, reportError } from '../common/notices';
import { canvasGet, listProjects, setActiveProject } from '../ipc/commands';
import type { CanvasLocation, CanvasSnapshot, ProjectSummary } from '../ipc/types';
import { provisionalProject, type OpenProject } from '../canvas/quickCanvas';
import { ProjectsScreen } from './ProjectsScreen';
import { loadEngineLimits } from '../generation/engineLimits';

// The canvas library is large; the list and the library screens load without it.
const CanvasScreen = lazy(() => import('../canvas/CanvasScreen'));

interface Open {
  project: OpenProject;
  snapshot: CanvasSnapshot | null;
  focusNodeId?: string | null;
}

/** `showCard` asks for a project's canvas centred on one card (from the library screen). */
export function ProjectsArea(props: { showCard?: CanvasLocation | null }) {
  const [open, setOpen] = useState<Open | null>(null);
  const [opening, setOpening] = useState(false);

  const openProject = (p: ProjectSummary, focusNodeId: string | null = null) => {
    setOpening(true);
    setActiveProject(p.id)
      // The canvas's prompt cards offer and check what the generation engines take.
      .then(() => Promise.all([canvasGet(p.id), loadEngineLimits()]))
      .then(
        ([snapshot]) => setOpen({ project: { ...p, provisional: false }, snapshot, focusNodeId }),
        (e) => reportError('打开项目失败', e),
      )
      .finally(() => setOpening(false));
  };

  const showCard = props.showCard;
  useEffect(() => {
    if (!showCard) return;
    listProjects().then(
      (all) => {
        const p = all.find((x) => x.id === showCard.projectId);
        if (p) openProject(p, showCard.nodeId);
        else notify('这张卡片所在的项目已不存在');
      },
      (e) => reportError('打开项目失败', e),
    );
  }, [showCard]);

  const close = () => {
    setOpen(null);
    setActiveProject(null).catch(() => {});
  };

  if (open) {
    return (
      <Suspense fallback={<div className="empty">正在载入画布…</div>}>
        <CanvasScreen
          key={`${open.project.id}-${open.focusNodeId ?? ''}`}
          project={open.project}
          snapshot={open.snapshot}
          focusNodeId={open.focusNodeId}
          onClose={close}
        />
      </Suspense>
    );
  }
  return (
    <>
      <ProjectsScreen
        onOpen={openProject}
        onQuickCanvas={() =>
          void loadEngineLimits().then(
            () => setOpen({ project: provisionalProject(), snapshot: null }),
            (e) => reportError('打开项目失败', e),
          )
        }
      />
      {opening && <div className="progress-line floating">正在打开项目…</div>}
    </>
  );
}
