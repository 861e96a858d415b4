// How a workflow card changes the document it is drawn from; the canvas showing the cards provides it.
import { createContext, useContext } from 'react';
import type { WorkflowDoc } from './workflowDoc';

/** Changes the workflow document as it is now; the whole document is then saved. */
export type EditWorkflow = (change: (doc: WorkflowDoc) => WorkflowDoc) => void;

export const WorkflowEditContext = createContext<EditWorkflow | null>(null);

export function useEditWorkflow(): EditWorkflow {
  const edit = useContext(WorkflowEditContext);
  if (!edit) throw new Error('workflow card outside its canvas');
  return edit;
}
