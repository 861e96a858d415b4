// The layer editor's record of one picture: loaded once, the document edited with an undo list,
// and saved shortly after each edit with the record's other members as they were loaded.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { layerWorkspaceLoad, layerWorkspaceSave } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { LayerDocument } from './document';
import { emptyHistory, loadHistory, pushEdit, redo, storeHistory, undo, type History } from './history';
import { markLayerAsset } from './layerAssets';
import { createSaver } from './saver';
import type { TextPending } from './textJob';

const SAVE_DELAY_MS = 600;

export interface Editing {
  doc: LayerDocument | null;
  history: History;
  /** Counts the edits: each one is saved. */
  edits: number;
}

export type Workspace = Record<string, unknown>;

function asWorkspace(v: unknown): Workspace {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Workspace) : {};
}

export function useLayerDocument(assetId: string) {
  const [loaded, setLoaded] = useState<{ error: string | null } | null>(null);
  /** The record as last stored or scheduled; its job entries live here, not in React state. */
  const baseRef = useRef<Workspace>({});
  const [state, setState] = useState<Editing>({ doc: null, history: emptyHistory, edits: 0 });
  const stateNow = useRef(state);
  useEffect(() => {
    stateNow.current = state;
  }, [state]);
  const [saveError, setSaveError] = useState<string | null>(null);

  const saver = useMemo(
    () =>
      createSaver(
        (workspace: Workspace) => layerWorkspaceSave({ assetId, workspace }),
        SAVE_DELAY_MS,
        (e) => {
          if (e === null) {
            markLayerAsset(assetId);
            setSaveError(null);
          } else setSaveError(errorText(e));
        },
      ),
    [assetId],
  );

  useEffect(() => {
    let live = true;
    layerWorkspaceLoad({ assetId }).then(
      (v) => {
        if (!live) return;
        const ws = asWorkspace(v);
        baseRef.current = ws;
        const doc = (ws.document as LayerDocument | null | undefined) ?? null;
        setState({ doc, history: { undo: loadHistory(ws.history, doc), redo: [] }, edits: 0 });
        setLoaded({ error: null });
      },
      (e) => live && setLoaded({ error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [assetId]);

  // Every edit is saved with the undo list as it stands; the record's other members stay as loaded.
  useEffect(() => {
    if (state.edits === 0) return;
    baseRef.current = { ...baseRef.current, document: state.doc, history: storeHistory(state.history.undo, state.doc) };
    // A recognition whose layer is gone could never be used, and its entry would make every save refused.
    const textPending = baseRef.current.textPending as TextPending | null | undefined;
    if (textPending && !state.doc?.layers.some((l) => l.id === textPending.layerId && !l.background)) {
      baseRef.current = { ...baseRef.current, textPending: null };
    }
    saver.schedule(baseRef.current);
  }, [state, saver]);

  /** One edit: the document before it goes onto the undo list. */
  const apply = useCallback((edit: (doc: LayerDocument) => LayerDocument) => {
    setState((s) => {
      if (!s.doc) return s;
      const next = edit(s.doc);
      return next === s.doc ? s : { doc: next, history: pushEdit(s.history, s.doc), edits: s.edits + 1 };
    });
  }, []);

  /** A whole new document (a split), or `next` in place of `from` if nothing changed it meanwhile. */
  const replace = useCallback((next: LayerDocument, from?: LayerDocument) => {
    setState((s) => {
      if (from !== undefined && s.doc !== from) return s;
      const before = from ?? s.doc;
      return { doc: next, history: before ? pushEdit(s.history, before) : s.history, edits: s.edits + 1 };
    });
  }, []);

  const step = useCallback((back: boolean) => {
    setState((s) => {
      if (!s.doc) return s;
      const r = back ? undo(s.history, s.doc) : redo(s.history, s.doc);
      return r ? { doc: r.doc, history: r.history, edits: s.edits + 1 } : s;
    });
  }, []);

  /** Drops a finished job's entry from the record; the next save stores it. */
  const forget = (key: 'pending' | 'textPending') => {
    baseRef.current = { ...baseRef.current, [key]: null };
  };

  /** Drops a finished job's entry from the record and saves it. */
  const settle = (key: 'pending' | 'textPending') => {
    baseRef.current = { ...baseRef.current, [key]: null };
    saver.schedule(baseRef.current);
  };

  /** Keeps `record` before anything is sent, so that a reload finds the job instead of making another. */
  const keep = async (record: Workspace) => {
    await saver.flush();
    await layerWorkspaceSave({ assetId, workspace: record });
    baseRef.current = record;
    markLayerAsset(assetId);
  };

  return { loaded, baseRef, state, stateNow, saveError, saver, apply, replace, step, settle, forget, keep };
}

export type LayerRecord = ReturnType<typeof useLayerDocument>;
