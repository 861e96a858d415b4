// A project's canvas: cards, links and groups on the surface, the project's library on the left,
// threads and hidden cards on the right. Every change is sent when its gesture ends; a refused one
// stays on screen with a way to retry or reload.
import { ReactFlowProvider } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
// Before the cards' own files, which the cards below bring in.
import './canvas.css';
import { useMemo, useState } from 'react';
import { notify } from '../common/notices';
import { takePackFor } from '../common/packHandoff';
import type { Asset, CanvasNode, CanvasSnapshot } from '../ipc/types';
import type { PickedCard } from '../agent/AgentPanel';
import { useAgentCardHostOf } from '../workflow/agentCard/useAgentCardHostOf';
import { DevAgentDock } from '../agent/dev/DevAgentDock';
import { AwayNote } from './AwayNote';
import { CanvasDialogs, type Asking } from './CanvasDialogs';
import { CanvasFlow } from './CanvasFlow';
import { CanvasLeft } from './CanvasLeft';
import { CanvasProviders, useCanvasContextValue } from './CanvasProviders';
import { CanvasSide } from './CanvasSide';
import { CanvasToolbar } from './CanvasToolbar';
import { ReplicationManager } from '../video/replication/ReplicationManager';
import { FloatingMenu, SaveErrorBar } from './menus';
import { promptFromPack } from './packPrompt';
import { cardTitle, Timeline } from './panels';
import type { OpenProject } from './quickCanvas';
import { useAwayResults } from './useAwayResults';
import { useCanvasAssets } from './useCanvasAssets';
import { useCanvasRecords } from './useCanvasRecords';
import { useCanvasCommands } from './useCanvasCommands';
import { useCanvasView } from './useCanvasView';
import { useHistory } from './useHistory';
import { useCardEdits } from './useCardEdits';
import { useCardMenu } from './useCardMenu';
import { useGroups } from './useGroups';
import { useLinks } from './useLinks';
import { useNotes } from './useNotes';
import { usePersonSteps } from './usePersonSteps';
import { usePromptCards } from './usePromptCards';
import { useSidePanel } from './useSidePanel';
import { useThreads } from './useThreads';
import { useWorkflowOverlay } from './useWorkflowOverlay';
import { WorkflowErrorBar } from './WorkflowErrorBar';
import { useCanvasTemplates } from './useCanvasTemplates';
import { sourceDropHandlers, whenDrawn } from '../sourceBrowser/useSourceDrop';

interface CanvasProps {
  project: OpenProject;
  snapshot: CanvasSnapshot | null;
  /** A card to centre on once the canvas is open. */
  focusNodeId?: string | null;
  onClose: () => void;
}

/** The selected canvas cards as the agent's composer lists them. */
function pickedCards(nodes: CanvasNode[], ids: Set<string>, assets: Map<string, Asset>): PickedCard[] {
  return nodes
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
}

function CanvasInner(props: CanvasProps) {
  const records = useCanvasRecords(props.project, props.snapshot);
  const { project, projectId, snap, el } = records;
  const view = useCanvasView(records, props.snapshot?.view ?? null);
  const { focused, setFocused, mode, setMode, scope, setScope, panelWidth, surfaceRef } = view;
  const { viewInput, viewChanged, resizePanel, centre, menuSpot, centreOn, showOnCanvas } = view;
  const workflow = useWorkflowOverlay(props.project.provisional, projectId, el);
  const { assets, libraryVersion, libraryChanged } = useCanvasAssets(snap.nodes, workflow.doc);
  const history = useHistory(records);
  const edits = useCardEdits(records, viewInput, workflow, history.recordMoves);
  const { added } = history;
  // Null for a quick canvas, whose project is not stored yet.
  const ownProjectId = project.provisional ? null : projectId;
  const sourceDrop = sourceDropHandlers({
    projectId: ownProjectId,
    place: async (a, at) => {
      const n = await edits.placeAt(a, at);
      if (!n) return null;
      added(n);
      return whenDrawn(`[data-card-id="${CSS.escape(n.id)}"]`);
    },
  });
  const steps = usePersonSteps(records, edits, history, view);
  const { addByPerson, removeByPerson, placeNew } = steps;
  const { reveal } = view;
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

  const commands = useCanvasCommands({
    records,
    view,
    workflow,
    edits,
    history,
    steps,
    closeMenu: menus.closeMenu,
  });
  const { selectedIds, fitAll, fitSelection } = commands;
  const { panel, setPanel, referencesAsk } = useSidePanel();
  const away = useAwayResults(records, view);
  const [asking, setAsking] = useState<Asking>(null);
  const [replicating, setReplicating] = useState(false);

  const ctx = useCanvasContextValue(
    assets,
    { resized: edits.resized, menu: menus.cardMenu, saveNote: notes.saveNote, renameGroup: groups.renameGroup },
    records.generation,
    snap.missingAssetIds,
  );

  const hidden = useMemo(() => snap.nodes.filter((n) => n.hiddenAt !== null), [snap.nodes]);

  // Opened from the library screen to show one card: centred once the surface is ready.
  const onInit = () => {
    if (props.focusNodeId && !centreOn(props.focusNodeId)) notify('这张卡片已不在画布上');
    // A prompt pack sent here from the library: a prompt card with the pack's pictures linked in.
    const pack = takePackFor(props.project.id);
    if (pack) promptFromPack(prompts, pack);
  };

  return (
    <CanvasProviders
      canvas={ctx}
      runner={prompts.runner}
      editWorkflow={workflow.edit}
      focused={focused}
      agentHost={agentHost}
      projectId={ownProjectId}
    >
      <div className="canvas-screen" data-testid="canvas-screen">
        <CanvasToolbar
          name={project.name}
          provisional={project.provisional}
          onClose={props.onClose}
          onAddNote={(t) => void notes.addNote(t)}
          onAddPrompt={() => setAsking('prompt')}
          onAddWorkflowCard={commands.addWorkflowCard}
          workflowAvailable={workflow.session !== null}
          workflowReadOnly={workflow.readOnly}
          onMakeGroup={() => (groups.selectedCards().length > 0 ? setAsking('group') : notify('先选中要编组的卡片'))}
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
          <SaveErrorBar refused={records.refused} onReload={records.reload} onDismiss={records.dismissRefused} />
        )}
        {workflow.session && workflow.state?.error && (
          <WorkflowErrorBar session={workflow.session} state={workflow.state} />
        )}
        <div className="canvas-body">
          <CanvasLeft
            width={panelWidth}
            tools={
              <>
                {templates.buttons}
                {agentHost && <DevAgentDock projectId={projectId} thread={agentHost.thread} />}
              </>
            }
            projectId={ownProjectId}
            libraryVersion={libraryVersion}
            onShowOnCanvas={showOnCanvas}
            onImported={libraryChanged}
          />
          <div className="panel-splitter" onMouseDown={resizePanel} onMouseUp={viewChanged} role="separator" />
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
              <Timeline nodes={snap.nodes} assets={assets} threads={snap.threads} scope={scope} focused={focused} />
            ) : (
              <CanvasFlow
                el={el}
                workflow={workflow}
                links={links}
                edits={edits}
                view={view}
                onInit={onInit}
                onFitAll={fitAll}
                onFitSelection={fitSelection}
              />
            )}
            {away.away.length > 0 && mode === 'canvas' && (
              <AwayNote
                away={away.away}
                surfaceRef={surfaceRef}
                onSeen={away.seen}
                onShow={away.show}
                onClose={away.dismiss}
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
            projectId={ownProjectId}
            referencesAsk={referencesAsk}
            selectedCards={() => pickedCards(snap.nodes, new Set(selectedIds()), assets)}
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
            promptFromPack(prompts, {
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
    </CanvasProviders>
  );
}

export default function CanvasScreen(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasInner {...props} />
    </ReactFlowProvider>
  );
}
