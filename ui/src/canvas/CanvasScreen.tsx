// A project's canvas: cards, links and groups on the surface, the project's library on the left,
// threads and hidden cards on the right. Every change is sent when its gesture ends; a refused one
// stays on screen with a way to retry or reload.
import {
  Background,
  ControlButton,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  useViewportStore,
  type Edge,
  type NodeChangeset,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
// Before the cards' own files, which the cards below bring in.
import './canvas.css';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { notify, reportError } from '../common/notices';
import { canvasesOpen, referencesAsked } from '../common/referencesLink';
import { takePackFor, type PackForCanvas } from '../common/packHandoff';
import type { CanvasNode, CanvasSnapshot, NewCanvasNode, NewCreativeThread } from '../ipc/types';
import { CanvasContext, type CanvasActions, type CanvasContextValue } from '../cards/context';
import { RunnerContext } from '../generation/runnerContext';
import { engineForProvider, newDraft } from '../generation/requestBuilder';
import { WorkflowEditContext } from '../workflow/editContext';
import { FocusedThreadContext } from '../workflow/runner/RunControls';
import { useAgentCardHostOf } from '../workflow/agentCard/useAgentCardHostOf';
import { AgentCardHostContext } from '../workflow/agentCard/host';
import { DevAgentDock } from '../agent/dev/DevAgentDock';
import { LIGHT_BELOW_ZOOM, NODE_TYPES } from './cards';
import { AwayNote } from './AwayNote';
import { CanvasDialogs, type Asking } from './CanvasDialogs';
import { CanvasSide } from './CanvasSide';
import { CanvasToolbar, type SidePanel } from './CanvasToolbar';
import { ReplicationManager } from '../video/replication/ReplicationManager';
import { FloatingMenu, SaveErrorBar } from './menus';
import { isMeasurementOnly } from './model';
import { cardTitle, LibraryPanel, Timeline } from './panels';
import type { OpenProject } from './quickCanvas';
import { useCanvasAssets } from './useCanvasAssets';
import { useCanvasRecords } from './useCanvasRecords';
import { isCanvasCard, useCanvasView } from './useCanvasView';
import { useCanvasKeys } from './useCanvasKeys';
import { useHistory } from './useHistory';
import { WORKFLOW_CARD } from '../workflow/workflowDoc';
import { workflowRects } from '../workflow/board';
import { boundsOf, insideOf } from './placement';
import { useCardEdits } from './useCardEdits';
import { useCardMenu } from './useCardMenu';
import { useGroups } from './useGroups';
import { useLinks } from './useLinks';
import { useNotes } from './useNotes';
import { usePromptCards } from './usePromptCards';
import { useThreads } from './useThreads';
import { useWorkflowOverlay, type SurfaceElement } from './useWorkflowOverlay';
import { MAX_ZOOM, MIN_ZOOM } from './viewSaver';
import { WorkflowErrorBar } from './WorkflowErrorBar';
import { useCanvasTemplates } from './useCanvasTemplates';
import { ProjectIdContext } from '../visual_profile/stepContext';
import { MaterialPanel } from '../catalog/MaterialPanel';
import { sourceDropHandlers, whenDrawn } from '../sourceBrowser/useSourceDrop';

interface CanvasProps {
  project: OpenProject;
  snapshot: CanvasSnapshot | null;
  /** A card to centre on once the canvas is open. */
  focusNodeId?: string | null;
  onClose: () => void;
}

const NO_LINKS: Edge[] = [];

function CanvasInner(props: CanvasProps) {
  const records = useCanvasRecords(props.project, props.snapshot);
  const { project, projectId, snap, el } = records;
  const view = useCanvasView(records, props.snapshot?.view ?? null);
  const { focused, setFocused, mode, setMode, scope, setScope, panelWidth, initialViewport, surfaceRef } = view;
  const { viewInput, viewChanged, selectionChanged, moved, resizePanel, centre, menuSpot, centreOn, showOnCanvas } =
    view;
  const flow = useReactFlow<SurfaceElement>();
  const workflow = useWorkflowOverlay(props.project.provisional, projectId, el);
  const { assets, libraryVersion, libraryChanged } = useCanvasAssets(snap.nodes, workflow.doc);
  const history = useHistory(records);
  const edits = useCardEdits(records, viewInput, workflow, history.recordMoves);
  const { createCard, remove } = edits;
  const { added, removed, workflowAdded } = history;
  const sourceDrop = sourceDropHandlers({
    projectId: project.provisional ? null : projectId,
    place: async (a, at) => {
      const n = await edits.placeAt(a, at);
      if (!n) return null;
      added(n);
      return whenDrawn(`[data-card-id="${CSS.escape(n.id)}"]`);
    },
  });
  // Cards the person adds or removes are steps they can undo; cards the page adds for a run are not.
  const addByPerson = useCallback(
    async (value: NewCanvasNode, thread?: NewCreativeThread) => {
      const n = await createCard(value, thread);
      if (n) added(n);
      return n;
    },
    [createCard, added],
  );
  const removeByPerson = useCallback(
    async (cards: CanvasNode[]) => {
      if (cards.length === 0) return null;
      const ids = new Set(cards.map((n) => n.id));
      const items = records.snapRef.current.groupItems.filter((i) => ids.has(i.nodeId));
      const taken = Promise.all(cards.map((n) => remove(n))).then((done) => cards.filter((_, i) => done[i]));
      removed(taken, items);
      await taken;
      return null;
    },
    [remove, removed, records.snapRef],
  );
  const { placeNew: placeIn, reveal } = view;
  // Everything drawn on the surface is in the way of a new card: cards, groups, workflow cards.
  const placeNew = useCallback(
    (size: { width: number; height: number }) =>
      placeIn(
        size,
        flow.getNodes().map((n) => ({ x: n.position.x, y: n.position.y, width: n.width ?? 0, height: n.height ?? 0 })),
      ),
    [flow, placeIn],
  );
  const notes = useNotes(records, addByPerson, { centre, placeNew, reveal });
  const threads = useThreads(records, edits.storeFirst, focused, setFocused);
  const groups = useGroups(records, edits.sendGroup);
  const menus = useCardMenu(
    records,
    { ...edits, remove: (n) => removeByPerson([n]) },
    groups.groupMenu,
    assets,
    libraryChanged,
  );
  const links = useLinks(records, workflow, focused, menuSpot, menus.showMenu);
  const prompts = usePromptCards(
    records,
    edits.createCard,
    assets,
    libraryChanged,
    { ...view, placeNew, addByPerson },
    threads.newThread,
  );

  const agentHost = useAgentCardHostOf(projectId, workflow.session, focused, setFocused, records.reload);
  const templates = useCanvasTemplates({
    projectId,
    threadId: focused,
    workflow,
    placeNew,
    reveal,
    reload: records.reload,
  });

  const selectedIds = () =>
    flow
      .getNodes()
      .filter((x) => x.selected)
      .map((x) => x.id);
  // Workflow cards share the surface: showing "every card" or "the selected cards" takes them in.
  const fitAll = () => view.fitAll(workflowRects(workflow.doc));
  const fitSelection = () => {
    const ids = selectedIds();
    view.fitSelection(ids, workflowRects(workflow.doc, new Set(ids)));
  };
  const addWorkflowCard = () => {
    const at = placeNew(WORKFLOW_CARD);
    const made = workflow.addCard({ x: at.x + WORKFLOW_CARD.width / 2, y: at.y + WORKFLOW_CARD.height / 2 });
    if (made) workflowAdded(made);
    if (!at.inView) reveal({ ...at, ...WORKFLOW_CARD });
  };
  const historySenders = {
    sendLayout: edits.sendLayout,
    sendGroup: edits.sendGroup,
    remove,
    editWorkflow: workflow.edit,
  };
  useCanvasKeys(
    {
      closeMenu: menus.closeMenu,
      removeSelected: () => {
        const ids = new Set(selectedIds());
        void removeByPerson(snap.nodes.filter((n) => ids.has(n.id) && n.hiddenAt === null));
      },
      selectAll: () => {
        records.setEl((e) => ({
          ...e,
          nodes: e.nodes.map((x) => (x.selected !== isCanvasCard(x) ? { ...x, selected: isCanvasCard(x) } : x)),
        }));
        workflow.setElements((es) => es.map((x) => (x.selected ? x : { ...x, selected: true })));
      },
      undo: () => history.undo(historySenders),
      redo: () => history.redo(historySenders),
      fitAll,
      fitSelection,
    },
    mode === 'canvas',
  );
  const [panel, setPanel] = useState<SidePanel>('threads');
  // The left panel shows the project's pictures, or the whole library by tag and collection.
  const [materials, setMaterials] = useState(false);
  // 外部引用 asked for from a notice: the files panel opens on that list.
  const [referencesAsk, setReferencesAsk] = useState(0);
  useEffect(() => {
    canvasesOpen.set((n) => n + 1);
    const stop = referencesAsked.subscribe(() => {
      setReferencesAsk(referencesAsked.get());
      setPanel('files');
    });
    return () => {
      stop();
      canvasesOpen.set((n) => n - 1);
    };
  }, []);
  // Results the back end placed (cloud Agent pictures, workflow outputs, template runs) may land
  // out of view, behind a side panel: a note on the surface says how many, and shows them on
  // request. The view itself stays where the person keeps it.
  const [away, setAway] = useState<CanvasNode[]>([]);
  const { onArrivedRef } = records;
  const { visibleRect } = view;
  useEffect(() => {
    onArrivedRef.current = (arrived) => {
      const seen = visibleRect();
      const out = arrived.filter((n) => !insideOf(seen, n));
      if (out.length > 0) setAway((a) => [...a.filter((x) => !out.some((n) => n.id === x.id)), ...out]);
    };
    return () => void (onArrivedRef.current = null);
  }, [onArrivedRef, visibleRect]);
  const seenAway = useCallback((ids: string[]) => setAway((a) => a.filter((n) => !ids.includes(n.id))), []);
  const showAway = () => {
    const shown = new Set(snap.nodes.filter((n) => n.hiddenAt === null).map((n) => n.id));
    const bounds = boundsOf(away.filter((n) => shown.has(n.id)));
    setAway([]);
    if (bounds) view.showRect(bounds);
  };
  const [asking, setAsking] = useState<Asking>(null);
  const [replicating, setReplicating] = useState(false);

  const { resized } = edits;
  const { cardMenu } = menus;
  const { saveNote } = notes;
  const { renameGroup } = groups;
  const actions: CanvasActions = useMemo(
    () => ({ resized, menu: cardMenu, saveNote, renameGroup }),
    [resized, cardMenu, saveNote, renameGroup],
  );
  const { generation } = records;
  const missingAssetIds = snap.missingAssetIds;
  const missingFiles = useMemo(() => new Set(missingAssetIds ?? []), [missingAssetIds]);
  const ctx: CanvasContextValue = useMemo(
    () => ({ assets, actions, showNames: true, generation, missingFiles }),
    [assets, actions, generation, missingFiles],
  );

  // Where cards no longer draw in full, a link's stroke is under a third of a pixel: links are left
  // out there rather than laid out and painted again at every step of a zoom.
  const linksShown = useViewportStore((s) => s.transform[2] >= LIGHT_BELOW_ZOOM);

  const { onNodesChange } = edits;
  const nodesChanged = useCallback(
    (changes: NodeChangeset<SurfaceElement>) => {
      for (const c of [...changes]) if (isMeasurementOnly(c, el)) changes.remove(c);
      if (!changes.isEmpty()) onNodesChange(changes);
    },
    [onNodesChange, el],
  );

  const hidden = useMemo(() => snap.nodes.filter((n) => n.hiddenAt !== null), [snap.nodes]);

  // Opened from the library screen to show one card: centred once the surface is ready.
  const onInit = () => {
    if (props.focusNodeId && !centreOn(props.focusNodeId)) notify('这张卡片已不在画布上');
    // A prompt pack sent here from the library: a prompt card with the pack's pictures linked in.
    const pack = takePackFor(props.project.id);
    if (pack) promptFrom(pack);
  };

  // A prompt card made from a pack: its text, its pictures linked in, and files with no library
  // row (a marked-up picture kept aside) as references of the card only.
  const promptFrom = (pack: Omit<PackForCanvas, 'projectId'>) =>
    void prompts.addPrompt(pack.prompt).then(async (card) => {
      if (!card) return;
      if (pack.loose?.length || pack.ratio || pack.provider) {
        const d = prompts.runner.draftOf(card);
        const engine = pack.provider ? engineForProvider(pack.provider).id : d.engine;
        const loose = (pack.loose ?? []).map((r) => ({ ...r, nodeId: null, assetId: null }));
        prompts.runner.editDraft(card.id, {
          ...(engine === d.engine ? d : newDraft(d.prompt, engine)),
          ratio: pack.ratio ?? d.ratio,
          references: [...d.references, ...loose],
        });
      }
      for (const a of pack.references)
        await prompts.runner.dropAsset(card, a).catch((e: unknown) => reportError('添加参考图失败', e));
    });

  return (
    <CanvasContext.Provider value={ctx}>
      <RunnerContext.Provider value={prompts.runner}>
        <WorkflowEditContext.Provider value={workflow.edit}>
          <FocusedThreadContext.Provider value={focused}>
            <AgentCardHostContext.Provider value={agentHost}>
              <ProjectIdContext.Provider value={project.provisional ? null : projectId}>
                <div className="canvas-screen" data-testid="canvas-screen">
                  <CanvasToolbar
                    name={project.name}
                    provisional={project.provisional}
                    onClose={props.onClose}
                    onAddNote={(t) => void notes.addNote(t)}
                    onAddPrompt={() => setAsking('prompt')}
                    onAddWorkflowCard={addWorkflowCard}
                    workflowAvailable={workflow.session !== null}
                    workflowReadOnly={workflow.readOnly}
                    onMakeGroup={() =>
                      groups.selectedCards().length > 0 ? setAsking('group') : notify('先选中要编组的卡片')
                    }
                    mode={mode}
                    scope={scope}
                    onView={(m, s) => {
                      setMode(m);
                      if (s) setScope(s);
                    }}
                    panel={panel}
                    onPanel={setPanel}
                    hiddenCount={hidden.length}
                    onReplicate={project.provisional ? undefined : () => setReplicating(true)}
                  />
                  {replicating && <ReplicationManager projectId={projectId} onClose={() => setReplicating(false)} />}
                  {records.refused && (
                    <SaveErrorBar
                      refused={records.refused}
                      onReload={records.reload}
                      onDismiss={records.dismissRefused}
                    />
                  )}
                  {workflow.session && workflow.state?.error && (
                    <WorkflowErrorBar session={workflow.session} state={workflow.state} />
                  )}
                  <div className="canvas-body">
                    <div className="canvas-left" style={{ width: panelWidth }}>
                      <div className="canvas-left-tools">
                        {templates.buttons}
                        {agentHost && <DevAgentDock projectId={projectId} thread={agentHost.thread} />}
                        <button
                          className={materials ? 'tab active' : 'tab'}
                          onClick={() => setMaterials((m) => !m)}
                          data-testid="materials-toggle"
                        >
                          素材面板
                        </button>
                      </div>
                      {materials ? (
                        <MaterialPanel projectId={project.provisional ? null : projectId} width={panelWidth} />
                      ) : (
                        <LibraryPanel
                          projectId={project.provisional ? null : projectId}
                          version={libraryVersion}
                          width={panelWidth}
                          onShowOnCanvas={showOnCanvas}
                          onImported={libraryChanged}
                        />
                      )}
                    </div>
                    <div
                      className="panel-splitter"
                      onMouseDown={resizePanel}
                      onMouseUp={viewChanged}
                      role="separator"
                    />
                    <div
                      className="canvas-surface"
                      ref={surfaceRef}
                      onDragOver={(e) => {
                        if (!sourceDrop.onDragOver(e)) e.preventDefault();
                      }}
                      onDragLeave={sourceDrop.onDragLeave}
                      onDrop={(e) => {
                        if (!sourceDrop.onDrop(e)) void edits.onDrop(e)?.then((n) => n && added(n));
                      }}
                      data-testid="canvas-surface"
                    >
                      {mode === 'timeline' ? (
                        <Timeline
                          nodes={snap.nodes}
                          assets={assets}
                          threads={snap.threads}
                          scope={scope}
                          focused={focused}
                        />
                      ) : (
                        <ReactFlow<SurfaceElement>
                          nodes={workflow.surfaceNodes}
                          edges={linksShown ? workflow.surfaceEdges : NO_LINKS}
                          isValidConnection={links.isValidConnection}
                          onInit={onInit}
                          nodeTypes={NODE_TYPES}
                          onNodesChange={nodesChanged}
                          onNodeDragStart={edits.onDragStart}
                          onNodeDragStop={edits.onDragStop}
                          onConnect={links.onConnect}
                          onEdgeContextMenu={links.onEdgeMenu}
                          onSelectionChange={({ nodes }) => selectionChanged(nodes)}
                          onMove={(e, v) => moved(v, e !== null)}
                          defaultViewport={initialViewport}
                          minZoom={MIN_ZOOM}
                          maxZoom={MAX_ZOOM}
                          onlyRenderVisibleElements
                          multiSelectionKeyCode={['Shift', 'Control', 'Meta']}
                          deleteKeyCode={null}
                          proOptions={{ hideAttribution: true }}
                          fitView={false}
                        >
                          <Background gap={24} />
                          <Controls showInteractive={false} showFitView={false}>
                            <ControlButton
                              onClick={fitAll}
                              title="显示全部卡片 (Shift+1)"
                              aria-label="Fit View"
                              data-testid="fit-all"
                            >
                              ⤢
                            </ControlButton>
                            <ControlButton
                              onClick={fitSelection}
                              title="缩放到所选卡片 (Shift+2)"
                              aria-label="缩放到所选卡片"
                              data-testid="fit-selection"
                            >
                              ⊡
                            </ControlButton>
                          </Controls>
                        </ReactFlow>
                      )}
                      {away.length > 0 && mode === 'canvas' && (
                        <AwayNote
                          away={away}
                          surfaceRef={surfaceRef}
                          onSeen={seenAway}
                          onShow={showAway}
                          onClose={() => setAway([])}
                        />
                      )}
                    </div>
                    <CanvasSide
                      panel={panel}
                      threads={snap.threads}
                      focused={focused}
                      onCreateThread={() => setAsking('thread')}
                      onFocus={setFocused}
                      onArchived={threads.setThreadArchived}
                      hidden={hidden}
                      assets={assets}
                      onRestore={(n) => void edits.restore(n)}
                      workflow={workflow.session}
                      projectId={project.provisional ? null : projectId}
                      referencesAsk={referencesAsk}
                      selectedCards={() => {
                        const ids = new Set(selectedIds());
                        return snap.nodes
                          .filter((n) => ids.has(n.id))
                          .map((n) => {
                            const a = n.assetId ? assets.get(n.assetId) : undefined;
                            return {
                              nodeId: n.id,
                              assetId: n.assetId,
                              name: cardTitle(n, assets),
                              thumb: a?.thumb_path ?? null,
                            };
                          });
                      }}
                    />
                  </div>
                  {menus.menu && (
                    <FloatingMenu
                      at={menus.menu.at}
                      items={menus.menu.items}
                      testId={menus.menu.testId}
                      onClose={menus.closeMenu}
                    />
                  )}
                  <CanvasDialogs
                    asking={asking}
                    onAsked={() => setAsking(null)}
                    threadCount={snap.threads.length}
                    onCreateThread={threads.createThread}
                    onAddPrompt={(t) => void prompts.addPrompt(t)}
                    onMakeGroup={groups.makeGroup}
                    removing={menus.removing}
                    onRemoveAsset={menus.removeAsset}
                    onCancelRemoving={menus.cancelRemoving}
                    annotating={menus.annotating}
                    onAnnotationSaved={libraryChanged}
                    onUseAnnotation={(r) =>
                      promptFrom({
                        prompt: '',
                        references: [],
                        loose: [{ path: r.store_path ?? '', name: r.name, width: r.width, height: r.height }],
                      })
                    }
                    onCloseAnnotating={menus.stopAnnotating}
                    editingGroup={groups.editingGroup}
                    onSaveGroup={groups.saveEditedGroup}
                    onCancelGroup={groups.cancelEditingGroup}
                    runner={prompts.runner}
                    nodes={snap.nodes}
                  />
                  {templates.dialogs}
                </div>
              </ProjectIdContext.Provider>
            </AgentCardHostContext.Provider>
          </FocusedThreadContext.Provider>
        </WorkflowEditContext.Provider>
      </RunnerContext.Provider>
    </CanvasContext.Provider>
  );
}

export default function CanvasScreen(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasInner {...props} />
    </ReactFlowProvider>
  );
}
