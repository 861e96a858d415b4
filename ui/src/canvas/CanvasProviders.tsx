// What the cards on a canvas read from it: its records and actions, the prompt runner, the
// workflow editor, the focused thread, the agent host and the project.
import { useMemo, type ReactNode } from 'react';
import { CanvasContext, type CanvasActions, type CanvasContextValue } from '../cards/context';
import { RunnerContext } from '../generation/runnerContext';
import type { PromptRunner } from '../generation/runner';
import type { Asset } from '../ipc/types';
import { ProjectIdContext } from '../visual_profile/stepContext';
import { AgentCardHostContext, type AgentCardHost } from '../workflow/agentCard/host';
import { WorkflowEditContext, type EditWorkflow } from '../workflow/editContext';
import { FocusedThreadContext } from '../workflow/runner/RunControls';

/** The cards' view of the canvas, kept the same object while nothing in it changes. */
export function useCanvasContextValue(
  assets: Map<string, Asset>,
  actions: CanvasActions,
  generation: number,
  missingAssetIds: string[] | undefined,
): CanvasContextValue {
  const { resized, menu, saveNote, renameGroup } = actions;
  const kept: CanvasActions = useMemo(
    () => ({ resized, menu, saveNote, renameGroup }),
    [resized, menu, saveNote, renameGroup],
  );
  const missingFiles = useMemo(() => new Set(missingAssetIds ?? []), [missingAssetIds]);
  return useMemo(
    () => ({ assets, actions: kept, showNames: true, generation, missingFiles }),
    [assets, kept, generation, missingFiles],
  );
}

export function CanvasProviders(props: {
  canvas: CanvasContextValue;
  runner: PromptRunner;
  editWorkflow: EditWorkflow;
  focused: string | null;
  agentHost: AgentCardHost | null;
  /** Null for a quick canvas. */
  projectId: string | null;
  children: ReactNode;
}) {
  return (
    <CanvasContext.Provider value={props.canvas}>
      <RunnerContext.Provider value={props.runner}>
        <WorkflowEditContext.Provider value={props.editWorkflow}>
          <FocusedThreadContext.Provider value={props.focused}>
            <AgentCardHostContext.Provider value={props.agentHost}>
              <ProjectIdContext.Provider value={props.projectId}>{props.children}</ProjectIdContext.Provider>
            </AgentCardHostContext.Provider>
          </FocusedThreadContext.Provider>
        </WorkflowEditContext.Provider>
      </RunnerContext.Provider>
    </CanvasContext.Provider>
  );
}
