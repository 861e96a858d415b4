// The side panel on the right of the surface: the threads, the hidden cards, or the workflow.
import { AgentPanel, type PickedCard } from '../agent/AgentPanel';
import { useStore } from '../common/store';
import type { Asset, CanvasNode, CreativeThread } from '../ipc/types';
import { settingsStore } from '../settings/settingsState';
import { FileBrowser } from '../files/FileBrowser';
import { WorkflowPanel } from '../workflow/WorkflowPanel';
import type { WorkflowSession } from '../workflow/workflowDoc';
import type { SidePanel } from './CanvasToolbar';
import { HiddenPanel, ThreadsPanel } from './panels';

export function CanvasSide(props: {
  panel: SidePanel;
  threads: CreativeThread[];
  focused: string | null;
  onCreateThread: () => void;
  onFocus: (id: string | null) => void;
  onArchived: (t: CreativeThread, archived: boolean) => void;
  hidden: CanvasNode[];
  assets: Map<string, Asset>;
  onRestore: (n: CanvasNode) => void;
  workflow: WorkflowSession | null;
  /** Null for a quick canvas, which has no references of its own yet. */
  projectId: string | null;
  /** Changes when 外部引用 is asked for: the browser opens anew on that list. */
  referencesAsk: number;
  /** The canvas cards selected now, for the agent's composer. */
  selectedCards: () => PickedCard[];
}) {
  const agentMode = useStore(settingsStore)?.agent_mode_enabled === true;
  const focusedThread = props.threads.find((t) => t.id === props.focused && t.archivedAt === null);
  switch (props.panel) {
    case 'threads':
      return (
        <aside className="canvas-side">
          <ThreadsPanel
            threads={props.threads}
            focused={props.focused}
            onCreate={props.onCreateThread}
            onFocus={props.onFocus}
            onArchive={(t) => props.onArchived(t, true)}
            onRestore={(t) => props.onArchived(t, false)}
          />
          {agentMode && focusedThread && props.projectId && (
            <AgentPanel projectId={props.projectId} threadId={focusedThread.id} selectedCards={props.selectedCards} />
          )}
        </aside>
      );
    case 'hidden':
      return (
        <aside className="canvas-side">
          <HiddenPanel hidden={props.hidden} assets={props.assets} onRestore={props.onRestore} />
        </aside>
      );
    case 'workflow':
      return (
        <aside className="canvas-side wide">
          <WorkflowPanel session={props.workflow} />
        </aside>
      );
    case 'files':
      return (
        <aside className="canvas-side wide files-side">
          <FileBrowser
            key={props.referencesAsk}
            projectId={props.projectId}
            initialTab={props.referencesAsk > 0 && props.projectId ? 'references' : 'files'}
          />
        </aside>
      );
    default:
      return null;
  }
}
