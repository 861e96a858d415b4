// The panel on the left of the surface: the project's pictures, or the whole library by tag and
// collection, under the canvas's own tools.
import { useState, type ReactNode } from 'react';
import { MaterialPanel } from '../catalog/MaterialPanel';
import type { Asset } from '../ipc/types';
import { LibraryPanel } from './panels';

export function CanvasLeft(props: {
  width: number;
  /** The buttons above the panel, before its own toggle. */
  tools: ReactNode;
  /** Null for a quick canvas, which has no pictures of its own yet. */
  projectId: string | null;
  libraryVersion: number;
  onShowOnCanvas: (a: Asset) => void;
  onImported: () => void;
}) {
  const [materials, setMaterials] = useState(false);
  return (
    <div className="canvas-left" style={{ width: props.width }}>
      <div className="canvas-left-tools">
        {props.tools}
        <button
          className={materials ? 'tab active' : 'tab'}
          onClick={() => setMaterials((m) => !m)}
          data-testid="materials-toggle"
        >
          素材面板
        </button>
      </div>
      {materials ? (
        <MaterialPanel projectId={props.projectId} width={props.width} />
      ) : (
        <LibraryPanel
          projectId={props.projectId}
          version={props.libraryVersion}
          width={props.width}
          onShowOnCanvas={props.onShowOnCanvas}
          onImported={props.onImported}
        />
      )}
    </div>
  );
}
