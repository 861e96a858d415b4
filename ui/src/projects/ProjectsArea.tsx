// The projects tab: the list, or the canvas of the project that is open.
import { lazy, Suspense, useEffect, useState } from 'react';
import { notify, reportError } from '../common/notices';
import { savesSettled } from '../common/pendingSaves';
import { openProject as keptProject } from '../common/pageSession';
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
      // A canvas just left sends its view as it closes: read the canvas after that is stored, or
      // it opens where it was the time before.
      .then(savesSettled)
      // The canvas's prompt cards offer and check what the generation engines take.
      .then(() => Promise.all([canvasGet(p.id), loadEngineLimits()]))
      .then(
        ([snapshot]) => {
          keptProject.set(p.id);
          setOpen({ project: { ...p, provisional: false }, snapshot, focusNodeId });
        },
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

  // After a reload, the canvas that was open opens again while its project still exists.
  useEffect(() => {
    const kept = keptProject.get();
    if (!kept || showCard) return;
    listProjects().then(
      (all) => {
        const p = all.find((x) => x.id === kept);
        if (p) openProject(p);
        else keptProject.set(null);
      },
      () => {},
    );
    // Leaving for another screen closes the canvas; only a reload keeps it (no clean-up runs then).
    return () => keptProject.set(null);
    // Once, when the screen first shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const close = () => {
    keptProject.set(null);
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
