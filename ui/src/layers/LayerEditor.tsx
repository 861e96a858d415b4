// 图层编辑: one picture's layer document, edited layer by layer on a stage with a layers list,
// saved shortly after each edit, and exported into the library or as a PSD.
import { useCallback, useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import type { Asset } from '../ipc/types';
import { convertFileSrc } from '../ipc/client';
import { LayerEditorBar, LayerStatusLine } from './LayerEditorBar';
import { layerKeyHandler } from './layerKeys';
import { LayerSide } from './LayerSide';
import { LayerStage } from './LayerStage';
import { useLayerDocument } from './useLayerDocument';
import { useLayerDrag } from './useLayerDrag';
import { useLayerExports } from './useLayerExports';
import { useLayerFonts } from './useLayerFonts';
import { useLayerJobs, type LayerStatus } from './useLayerJobs';
import './layers.css';

export function LayerEditor(props: { asset: Asset; onClose: () => void }) {
  const { asset } = props;
  const root = useRef<HTMLDivElement>(null);
  const record = useLayerDocument(asset.id);
  const { loaded, state, saveError, saver, apply, step } = record;
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<LayerStatus | null>(null);
  const { fonts, fontsNow } = useLayerFonts();
  const jobs = useLayerJobs(asset, record, fontsNow, setStatus, setSelected);
  const doc = state.doc;
  const drag = useLayerDrag(record, doc, fonts, setSelected);
  const exports = useLayerExports(asset, record, status, setStatus);

  const close = useCallback(() => {
    void saver.flush().finally(props.onClose);
  }, [saver, props.onClose]);
  useCountedModal();
  // Esc during a drag puts the layer back instead of closing the editor.
  useModalLayer(root, () => drag.stopDrag() ?? close());

  const chosen = doc?.layers.find((l) => l.id === selected) ?? null;
  const picture = asset.store_path ? convertFileSrc(asset.store_path) : null;

  return (
    <div className="layer-editor-backdrop">
      <div
        ref={root}
        className="layer-editor"
        role="dialog"
        aria-modal="true"
        aria-label={`图层编辑 · ${asset.name}`}
        data-testid="layer-editor"
        tabIndex={-1}
        onKeyDown={layerKeyHandler(record, chosen, setSelected)}
      >
        <LayerEditorBar
          name={asset.name}
          canUndo={state.history.undo.length > 0}
          canRedo={state.history.redo.length > 0}
          canExport={!!doc && !status?.busy}
          onStep={step}
          onSplit={() => void jobs.startSplit()}
          onExportToLibrary={() => void exports.exportToLibrary()}
          onExportPsd={() => void exports.exportPsd()}
          onExportAi={() => void exports.exportAi()}
          onClose={close}
        />
        <LayerStatusLine status={status} saveError={saveError} />
        <div className="layer-editor-body">
          <LayerStage
            loaded={loaded}
            doc={doc}
            chosen={chosen}
            picture={picture}
            name={asset.name}
            fonts={fonts}
            drag={drag}
            apply={apply}
            setSelected={setSelected}
          />
          <LayerSide
            doc={doc}
            selected={selected}
            chosen={chosen}
            fonts={fonts}
            apply={apply}
            setSelected={setSelected}
            onRecognise={(l) => void jobs.startRecognition(l)}
            onRegenerate={jobs.startRegenerate}
          />
        </div>
      </div>
    </div>
  );
}
