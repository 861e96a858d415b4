// A canvas opened before its project exists: the page holds it until the first change, which
// stores project, threads, cards and view in one step.
import type {
  CanvasViewInput,
  NewCanvasNode,
  NewCreativeThread,
  ProjectCanvasMaterializeInput,
  ProjectSummary,
} from '../ipc/types';
import { ulid } from '../common/ids';

export type OpenProject = ProjectSummary & { provisional: boolean };

export const DEFAULT_DRAFT = '{"schema_version":1}';
export const PROVISIONAL_NAME = '未命名项目';

export function provisionalProject(now = Date.now()): OpenProject {
  const id = ulid(now);
  const seconds = Math.floor(now / 1000);
  return {
    id,
    name: PROVISIONAL_NAME,
    workspace_path: '',
    created_at: seconds,
    asset_count: 0,
    kind: 'blank',
    title_source: 'default',
    updated_at: seconds,
    last_opened_at: seconds,
    archived_at: null,
    provisional: true,
  };
}

export function materializeArgs(
  p: OpenProject,
  threads: NewCreativeThread[],
  nodes: NewCanvasNode[],
  view: CanvasViewInput | null,
): {
  value: ProjectCanvasMaterializeInput;
  initialThreads: NewCreativeThread[];
  initialNodes: NewCanvasNode[];
  initialView: CanvasViewInput | null;
} {
  return {
    value: {
      projectId: p.id,
      name: p.name,
      // The back end puts the project's own folder here.
      workspacePath: '',
      workspaceKey: `blank:${p.id}`,
      kind: 'blank',
      titleSource: 'default',
      draftJson: DEFAULT_DRAFT,
    },
    initialThreads: threads,
    initialNodes: nodes,
    initialView: view,
  };
}
