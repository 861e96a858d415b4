// 标注: marks drawn over a library picture, kept as a new picture of the library or handed to a
// prompt card as a reference. The pixels come from the back end as a data URL, so the canvas is
// never tainted and the export is the source's own size.
import { useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import type { Asset } from '../ipc/types';
import { AnnotateBar } from './AnnotateBar';
import { AnnotateSide } from './AnnotateSide';
import { AnnotateStage } from './AnnotateStage';
import { strokeFor } from './marks';
import { COLORS, type Tool } from './tools';
import { useAnnotateKeys } from './useAnnotateKeys';
import { useAnnotatePicture } from './useAnnotatePicture';
import { useAnnotateSave } from './useAnnotateSave';
import { useMarkEdits } from './useMarkEdits';
import { useMarkLayers } from './useMarkLayers';
import { useMarkPointer } from './useMarkPointer';
import './annotate.css';

export function AnnotateDialog(props: {
  asset: Asset;
  /** Where 用作参考 may go; without them the reference is for the card the editor was opened from. */
  projects?: { id: string; name: string }[];
  /** The kept picture, to be selected in the library. */
  onSaved: (a: Asset) => void;
  /** Opens a project's canvas, where the reference waits on a new prompt card. */
  onUseAsReference: (projectId: string, reference: Asset) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const picture = useAnnotatePicture(asset, scroller);
  const { img, size, zoom } = picture;
  const marks = useMarkEdits();
  const [tool, setTool] = useState<Tool>('rect');
  const [color, setColor] = useState(COLORS[0]);
  const save = useAnnotateSave({ ...props, img, size, marks: marks.marks });
  const base = useRef<HTMLCanvasElement>(null);
  const overlay = useRef<HTMLCanvasElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const stroke = strokeFor(size.width, size.height);
  const ready = img !== null && !save.busy;
  const pointer = useMarkPointer({
    overlayRef: overlay,
    scrollerRef: scroller,
    ready,
    tool,
    color,
    zoom,
    stroke,
    marks,
  });
  useMarkLayers({ base, overlay, img, marks: marks.marks, drawing: pointer.drawing, selected: marks.selected, stroke });

  // Counted as a dialog: the library's own keys (Delete asks to delete the picture) stay quiet.
  useCountedModal();
  // Esc lets go of the chosen mark first, then closes.
  useModalLayer(root, () => (marks.selected ? marks.setSelected(null) : props.onClose()));
  useAnnotateKeys({ keep: save.keep, undo: marks.undo, redo: marks.redo, remove: marks.remove });

  return (
    <div className="modal-backdrop annotate-backdrop">
      <div
        ref={root}
        className="annotate"
        role="dialog"
        aria-modal="true"
        aria-label={`标注 · ${asset.name}`}
        data-testid="annotate"
        tabIndex={-1}
      >
        <AnnotateBar
          name={asset.name}
          tool={tool}
          onTool={setTool}
          color={color}
          onColor={setColor}
          canUndo={marks.edits.past.length > 0}
          canRedo={marks.edits.future.length > 0}
          onUndo={marks.undo}
          onRedo={marks.redo}
          zoom={zoom}
          onZoom={picture.zoomBy}
        />
        <div className="annotate-main">
          <AnnotateStage
            scroller={scroller}
            base={base}
            overlay={overlay}
            loaded={picture.loaded}
            size={size}
            zoom={zoom}
            tool={tool}
            pointer={pointer}
            onZoom={picture.zoomBy}
          />
          <AnnotateSide
            marks={marks}
            onPick={(id) => {
              marks.setSelected(id);
              setTool('select');
            }}
            ready={img !== null}
            busy={save.busy}
            onKeep={save.keep}
            projects={props.projects}
            project={save.project}
            onProject={save.setProject}
            onUseAsReference={save.toReference}
            onClose={props.onClose}
          />
        </div>
      </div>
    </div>
  );
}
