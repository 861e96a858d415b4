// The canvas's records as the back end last confirmed them, the elements drawn from them, and the
// refused save that waits for a retry or a reload.
import { useCallback, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { reportError } from '../common/notices';
import { canvasGet } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { CanvasNode, CanvasSnapshot } from '../ipc/types';
import type { RefusedSave } from './menus';
import { mapSnapshot, withCard, type Elements } from './model';
import type { OpenProject } from './quickCanvas';

/** Reads of the whole canvas in a row before one is drawn even though a change overtook it. */
const FRESH_READ_TRIES = 5;

function emptySnapshot(projectId: string): CanvasSnapshot {
  return {
    canvas: { projectId, draftJson: '{"schema_version":1}', createdAt: 0, updatedAt: 0 },
    threads: [],
    nodes: [],
    groups: [],
    groupItems: [],
    edges: [],
    view: null,
  };
}

const sameCard = (a: CanvasNode, b: CanvasNode) =>
  a.updatedAt === b.updatedAt &&
  a.payloadJson === b.payloadJson &&
  a.x === b.x &&
  a.y === b.y &&
  a.width === b.width &&
  a.height === b.height &&
  a.zIndex === b.zIndex &&
  a.positionLocked === b.positionLocked;

export function replaceById<T extends { id: string }>(list: T[], item: T): T[] {
  const at = list.findIndex((x) => x.id === item.id);
  if (at < 0) return [...list, item];
  const out = list.slice();
  out[at] = item;
  return out;
}

export interface CanvasRecords {
  project: OpenProject;
  setProject: Dispatch<SetStateAction<OpenProject>>;
  projectId: string;
  /** False while a quick canvas lives only in the page. */
  storedRef: RefObject<boolean>;
  snap: CanvasSnapshot;
  /** The records as last changed, for handlers that run between renders. */
  snapRef: RefObject<CanvasSnapshot>;
  update: (fn: (s: CanvasSnapshot) => CanvasSnapshot) => void;
  el: Elements;
  setEl: Dispatch<SetStateAction<Elements>>;
  /** One card's record changed: the records and its element follow. */
  putNode: (n: CanvasNode) => void;
  /** New records: every element is drawn again. */
  remap: (next: CanvasSnapshot) => void;
  refused: RefusedSave | null;
  dismissRefused: () => void;
  /** A save the back end refused: shown with a retry that sends it again. */
  fail: (what: string, e: unknown, retry: () => void) => void;
  /** Reads the whole canvas again; editors drop what they held. */
  reload: () => void;
  /** Reads the records again, keeping the elements of unchanged cards and the selection. */
  refresh: () => Promise<void>;
  /** Grows on every reload. */
  generation: number;
  /** Told of the visible cards a read brings that the page did not have: results made elsewhere. */
  onArrivedRef: RefObject<((nodes: CanvasNode[]) => void) | null>;
}

/** The visible cards of `next` that `prev` lacks. */
const arrivals = (prev: CanvasSnapshot, next: CanvasSnapshot) => {
  const had = new Set(prev.nodes.map((n) => n.id));
  return next.nodes.filter((n) => n.hiddenAt === null && !had.has(n.id));
};

export function useCanvasRecords(initialProject: OpenProject, snapshot: CanvasSnapshot | null): CanvasRecords {
  const [project, setProject] = useState(initialProject);
  const projectId = project.id;
  const [snap, setSnap] = useState<CanvasSnapshot>(() => snapshot ?? emptySnapshot(projectId));
  const [el, setEl] = useState<Elements>(() => mapSnapshot(snapshot ?? emptySnapshot(projectId)));
  const [refused, setRefused] = useState<RefusedSave | null>(null);
  const storedRef = useRef(!initialProject.provisional);
  const snapRef = useRef(snap);
  // Counts the changes made here: a read that began before one of them may lack it (a card the
  // person just made), so it is read again rather than drawn over the change.
  const changes = useRef(0);
  const update = useCallback((fn: (s: CanvasSnapshot) => CanvasSnapshot) => {
    changes.current += 1;
    snapRef.current = fn(snapRef.current);
    setSnap(snapRef.current);
  }, []);
  /** The canvas as stored, read again (a few times at most) while changes made here overtake it. */
  const readFresh = useCallback(async () => {
    for (let tries = 1; ; tries++) {
      const seen = changes.current;
      const s = await canvasGet(projectId);
      if (changes.current === seen || tries === FRESH_READ_TRIES) return s;
    }
  }, [projectId]);

  const fail = useCallback((what: string, e: unknown, retry: () => void) => {
    setRefused({ what, text: errorText(e), retry: () => (setRefused(null), retry()) });
  }, []);
  const dismissRefused = useCallback(() => setRefused(null), []);

  const putNode = useCallback(
    (n: CanvasNode) => {
      update((s) => ({ ...s, nodes: replaceById(s.nodes, n) }));
      setEl((e) => withCard(e, n));
    },
    [update],
  );
  const remap = useCallback((next: CanvasSnapshot) => {
    changes.current += 1;
    snapRef.current = next;
    setSnap(next);
    setEl(mapSnapshot(next));
  }, []);
  const [generation, setGeneration] = useState(0);
  const onArrivedRef = useRef<((nodes: CanvasNode[]) => void) | null>(null);
  const noteArrivals = useCallback((next: CanvasSnapshot) => {
    const fresh = arrivals(snapRef.current, next);
    // Told once the read's own followers ran: a run this page started may bring its card into view.
    if (fresh.length > 0) setTimeout(() => onArrivedRef.current?.(fresh), 0);
  }, []);
  const reload = useCallback(() => {
    setRefused(null);
    if (!storedRef.current) return;
    readFresh().then(
      (s) => {
        noteArrivals(s);
        remap(s);
        setGeneration((g) => g + 1);
      },
      (e) => reportError('重新载入画布失败', e),
    );
  }, [readFresh, remap, noteArrivals]);

  const refresh = useCallback(async () => {
    if (!storedRef.current) return;
    await readFresh().then(
      (s) => {
        noteArrivals(s);
        snapRef.current = s;
        setSnap(s);
        setEl((e) => {
          const next = mapSnapshot(s);
          // Cards whose record did not change keep their element, so only changed cards draw again.
          const nodes = next.nodes.map((n) => {
            const was = e.nodes[e.index.get(n.id) ?? -1];
            if (!was) return n;
            if (was.type !== 'frame' && n.type !== 'frame' && sameCard(was.data.node, n.data.node)) return was;
            return was.selected ? { ...n, selected: true } : n;
          });
          return { ...next, nodes };
        });
      },
      (e) => reportError('重新载入画布失败', e),
    );
  }, [readFresh, noteArrivals]);

  return {
    project,
    setProject,
    projectId,
    storedRef,
    snap,
    snapRef,
    update,
    el,
    setEl,
    putNode,
    remap,
    refused,
    dismissRefused,
    fail,
    reload,
    refresh,
    generation,
    onArrivedRef,
  };
}
