// Where a classification runs: the library, a project, a folder on disk or the data folder.
import type { Classification } from './useClassification';

export function ScopePicker(props: { c: Classification }) {
  const { scope, setScope, projects, recursive, setRecursive, pickFolder } = props.c;
  return (
    <>
      <div className="cls-scopes segmented" role="tablist">
        <button
          className={scope.kind === 'library' ? 'active' : ''}
          data-testid="scope-library"
          onClick={() => setScope({ kind: 'library' })}
        >
          素材库
        </button>
        <button
          className={scope.kind === 'project' ? 'active' : ''}
          disabled={projects.length === 0}
          onClick={() => projects[0] && setScope({ kind: 'project', projectId: projects[0].id })}
        >
          项目
        </button>
        <button className={scope.kind === 'folder' ? 'active' : ''} onClick={() => void pickFolder()}>
          本机文件夹…
        </button>
        <button
          className={scope.kind === 'global' ? 'active' : ''}
          data-testid="scope-global"
          onClick={() => setScope({ kind: 'global' })}
        >
          资料目录
        </button>
      </div>
      {scope.kind === 'project' && (
        <select
          value={scope.projectId}
          onChange={(e) => setScope({ kind: 'project', projectId: e.target.value })}
          data-testid="scope-project"
        >
          {projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      )}
      {scope.kind === 'folder' && (
        <div className="inline-form">
          <span className="files-path" data-testid="scope-folder">
            {scope.root}
          </span>
          <label>
            <input type="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} /> 包含子文件夹
          </label>
        </div>
      )}
    </>
  );
}
