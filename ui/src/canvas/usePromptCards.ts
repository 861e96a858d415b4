// Prompt cards and the runner that runs them: the runner reads the canvas through these callbacks
// and hears of every change; the canvas is read again on the back end's word.
import { useReactFlow } from '@xyflow/react';
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { uuid } from '../common/ids';
import { PROMPT_CARD, topZ } from '../cards/layout';
import { PromptRunner, type RunnerDeps } from '../generation/runner';
import { edgeCreate, edgeDelete, nodeRemove, titleFromFirstPrompt } from '../ipc/commands';
import type { Asset, NewCreativeThread } from '../ipc/types';
import type { Placement, Rect } from './placement';
import type { CardEdits } from './useCardEdits';
import { replaceById, type CanvasRecords } from './useCanvasRecords';

export function usePromptCards(
  records: CanvasRecords,
  createCard: CardEdits['createCard'],
  assets: Map<string, Asset>,
  libraryChanged: () => void,
  view: {
    focused: string | null;
    setFocused: (id: string | null) => void;
    placeNew: (size: { width: number; height: number }) => Placement;
    reveal: (r: Rect) => void;
    revealResult: (r: Rect, since: number) => void;
    /** Adds a card as a step the person can undo. */
    addByPerson: CardEdits['createCard'];
  },
  newThread: (title: string) => NewCreativeThread,
) {
  const { project, setProject, projectId, snap, snapRef, remap, refresh } = records;
  const { focused, setFocused, placeNew, reveal, revealResult, addByPerson } = view;
  const flow = useReactFlow();
  const [runner] = useState(() => new PromptRunner());

  const runnerDeps: RunnerDeps = {
    projectId,
    snapshot: () => snapRef.current,
    assets: () => assets,
    refresh,
    createCard,
    // Quietly, unlike the menu's removal: the person did not ask for it, the turn's card took over.
    removeCard: (nodeId) =>
      nodeRemove(nodeId).then(
        () => refresh().then(() => true),
        (e) => (reportError('移除卡片失败', e), false),
      ),
    addEdge: (value) =>
      edgeCreate(value).then(
        (edge) => (remap({ ...snapRef.current, edges: replaceById(snapRef.current.edges, edge) }), true),
        (e) => (reportError('连线失败', e), false),
      ),
    removeEdge: (edgeId) =>
      edgeDelete(edgeId).then(
        () => remap({ ...snapRef.current, edges: snapRef.current.edges.filter((x) => x.id !== edgeId) }),
        (e) => reportError('删除连线失败', e),
      ),
    selectedIds: () =>
      flow
        .getNodes()
        .filter((x) => x.selected)
        .map((x) => x.id),
    assetsAdded: libraryChanged,
    // The back end placed the run's card: shown unless the person looked elsewhere since it began.
    reveal: (nodeId) => {
      const n = snapRef.current.nodes.find((x) => x.id === nodeId);
      if (n) revealResult(n, n.createdAt * 1000);
    },
  };
  useEffect(() => runner.setDeps(runnerDeps));
  useEffect(() => {
    runner.open();
    return () => runner.close();
  }, [runner]);
  useEffect(() => runner.canvasChanged(), [runner, snap, assets]);

  const addPrompt = async (text: string) => {
    const at = placeNew(PROMPT_CARD);
    let thread: NewCreativeThread | undefined;
    let threadId = focused;
    if (!threadId) {
      thread = newThread(`线程 ${snapRef.current.threads.length + 1}`);
      threadId = thread.id;
    }
    const n = await addByPerson(
      {
        id: uuid(),
        projectId,
        threadId,
        kind: 'prompt',
        assetId: null,
        role: null,
        payloadJson: JSON.stringify({ schema_version: 1, text }),
        x: at.x,
        y: at.y,
        ...PROMPT_CARD,
        zIndex: topZ(snapRef.current.nodes) + 1,
        positionLocked: false,
      },
      thread,
    );
    if (!n) return null;
    if (!at.inView) reveal(n);
    if (thread) setFocused(thread.id);
    // The first prompt names a project that still has its default title.
    if (project.title_source === 'default' && text.trim()) {
      const title = text.trim().slice(0, 30);
      titleFromFirstPrompt(projectId, title).then(
        (changed) => changed && setProject((p) => ({ ...p, name: title, title_source: 'first_prompt' })),
        () => {},
      );
    }
    return n;
  };

  return { runner, addPrompt };
}
