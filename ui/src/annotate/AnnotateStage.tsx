// Where the picture is marked up: the picture's canvas with the marks' layer over it, at the zoom,
// in a box that scrolls; or why the picture cannot be shown.
import type { PointerEvent as ReactPointerEvent, RefObject } from 'react';
import { ErrorText } from '../common/ErrorText';
import type { Tool } from './tools';

export function AnnotateStage(props: {
  scroller: RefObject<HTMLDivElement | null>;
  base: RefObject<HTMLCanvasElement | null>;
  overlay: RefObject<HTMLCanvasElement | null>;
  /** Null while the picture is read. */
  loaded: { img: HTMLImageElement | null; error: string | null } | null;
  size: { width: number; height: number };
  zoom: number;
  tool: Tool;
  pointer: {
    onDown: (e: ReactPointerEvent) => void;
    onMove: (e: ReactPointerEvent) => void;
    onUp: () => void;
  };
  onZoom: (dir: 1 | -1) => void;
}) {
  const { scroller, base, overlay, loaded, size, zoom, pointer } = props;
  const cssSize = { width: size.width * zoom, height: size.height * zoom };
  return (
    <div className="annotate-stage" ref={scroller}>
      {!loaded && <span className="muted">正在读取图片…</span>}
      {loaded?.error && (
        <p className="error-text" role="alert" data-testid="annotate-error">
          <ErrorText text={loaded.error} />
        </p>
      )}
      {loaded?.img && (
        <div className="annotate-canvas" style={cssSize}>
          <canvas ref={base} width={size.width} height={size.height} style={cssSize} />
          <canvas
            ref={overlay}
            width={size.width}
            height={size.height}
            style={cssSize}
            data-testid="annotate-canvas"
            className={`tool-${props.tool}`}
            onPointerDown={pointer.onDown}
            onPointerMove={pointer.onMove}
            onPointerUp={pointer.onUp}
            onWheel={(e) => {
              if (!e.ctrlKey) return;
              e.preventDefault();
              props.onZoom(e.deltaY < 0 ? 1 : -1);
            }}
          />
        </div>
      )}
    </div>
  );
}
