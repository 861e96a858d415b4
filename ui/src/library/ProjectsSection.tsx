// The detail panel's 项目 section: the asset into a project, or onto a project's canvas as a card.
import type { Asset } from '../ipc/types';

type Project = { id: string; name: string };

export function ProjectsSection(props: {
  asset: Asset;
  projects: Project[];
  onAddToProject: (a: Asset, projectId: string) => void;
  onAddToCanvas: (a: Asset, projectId: string) => void;
}) {
  const { asset } = props;
  if (props.projects.length === 0) return null;
  return (
    <section className="detail-section">
      <h4>项目</h4>
      <ProjectChoice
        testId="add-to-project"
        label="加入项目"
        projects={props.projects}
        onPick={(id) => props.onAddToProject(asset, id)}
      />
      <ProjectChoice
        testId="add-to-canvas"
        label="加入画布"
        projects={props.projects}
        onPick={(id) => props.onAddToCanvas(asset, id)}
      />
    </section>
  );
}

/** A list of the projects that acts once a project is picked, then shows its label again. */
function ProjectChoice(props: {
  testId: string;
  label: string;
  projects: Project[];
  onPick: (projectId: string) => void;
}) {
  return (
    <select
      value=""
      data-testid={props.testId}
      aria-label={props.label}
      onChange={(e) => e.target.value && props.onPick(e.target.value)}
    >
      <option value="">{props.label}…</option>
      {props.projects.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </select>
  );
}
