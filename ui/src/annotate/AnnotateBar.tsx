// The editor's top bar: the tools, the colours, undo and redo, and the zoom.
import { COLORS, TOOLS, type Tool } from './tools';

export function AnnotateBar(props: {
  name: string;
  tool: Tool;
  onTool: (t: Tool) => void;
  color: string;
  onColor: (c: string) => void;
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  zoom: number;
  onZoom: (dir: 1 | -1) => void;
}) {
  const { tool, color } = props;
  return (
    <div className="annotate-bar">
      <span className="annotate-title">标注 · {props.name}</span>
      <div className="annotate-tools" role="toolbar" aria-label="标注工具">
        {TOOLS.map(([t, label]) => (
          <button
            key={t}
            aria-pressed={tool === t}
            className={tool === t ? 'active' : ''}
            onClick={() => props.onTool(t)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="annotate-colors">
        {COLORS.map((c) => (
          <button
            key={c}
            aria-label={`颜色 ${c}`}
            aria-pressed={color === c}
            className={color === c ? 'swatch active' : 'swatch'}
            style={{ background: c }}
            onClick={() => props.onColor(c)}
          />
        ))}
      </div>
      <button onClick={props.onUndo} disabled={!props.canUndo} title="Ctrl+Z">
        撤销
      </button>
      <button onClick={props.onRedo} disabled={!props.canRedo} title="Ctrl+Shift+Z">
        重做
      </button>
      <button onClick={() => props.onZoom(-1)} aria-label="缩小">
        −
      </button>
      <span className="annotate-zoom" data-testid="annotate-zoom">
        {Math.round(props.zoom * 100)}%
      </span>
      <button onClick={() => props.onZoom(1)} aria-label="放大">
        +
      </button>
    </div>
  );
}
