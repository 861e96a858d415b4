// The projects tab: the list, or the canvas of the project that is open.
import { lazy, Suspense, useState } from 'react';
import { reportError } from '../common/notices';
import { canvasGet, setActiveProject } from '../ipc/commands';
import type { CanvasSnapshot, ProjectSummary } from '../ipc/types';
import { provisionalProject, type OpenProject } from '../canvas/quickCanvas';
import { ProjectsScreen } from './ProjectsScreen';

// The canvas library is large; the list and the library screens load without it.
const CanvasScreen = lazy(() => import('../canvas/CanvasScreen'));

export function ProjectsArea() {
  const [open, setOpen] = useState<{ project: OpenProject; snapshot: CanvasSnapshot | null } | null>(null);
  const [opening, setOpening] = useState(false);

  const openProject = (p: ProjectSummary) => {
    setOpening(true);
    setActiveProject(p.id)
      .then(() => canvasGet(p.id))
      .then(
        (snapshot) => setOpen({ project: { ...p, provisional: false }, snapshot }),
        (e) => reportError('打开项目失败', e),
      )
      .finally(() => setOpening(false));
  };

  const close = () => {
    setOpen(null);
    setActiveProject(null).catch(() => {});
  };

  if (open) {
    return (
      <Suspense fallback={<div className="empty">正在载入画布…</div>}>
        <CanvasScreen key={open.project.id} project={open.project} snapshot={open.snapshot} onClose={close} />
      </Suspense>
    );
  }
  return (
    <>
      <ProjectsScreen
        onOpen={openProject}
        onQuickCanvas={() => setOpen({ project: provisionalProject(), snapshot: null })}
      />
      {opening && <div className="progress-line floating">正在打开项目…</div>}
    </>
  );
}
