// What an agent card needs of the canvas it is drawn on: the window's workflow session to store
// its run in, a thread for its generations, and a place for its result pictures.
import { createContext, useContext } from 'react';
import { referenceCard, topZ } from '../../cards/layout';
import { uuid } from '../../common/ids';
import {
  agentDsWorkflowCancel,
  agentDsWorkflowGenerationJob,
  agentDsWorkflowGenerationRequest,
  agentDsWorkflowGenerationResponse,
  agentDsWorkflowIngestImages,
  agentDsWorkflowProgress,
  agentDsWorkflowResult,
  agentDsWorkflowStart,
  canvasGet,
  cancelCodexCreate,
  codexCreateImage,
  nodeCreate,
  threadCreate,
} from '../../ipc/commands';
import type { Asset } from '../../ipc/types';
import { WORKFLOW_CARD, type WorkflowDoc, type WorkflowSession } from '../workflowDoc';
import type { AgentCalls, AgentDeps } from './driver';

export const agentCalls: AgentCalls = {
  start: (a) => agentDsWorkflowStart(a as Parameters<typeof agentDsWorkflowStart>[0]),
  result: (requestId) => agentDsWorkflowResult({ requestId }),
  progress: (requestId) => agentDsWorkflowProgress({ requestId }),
  generationRequest: (requestId) => agentDsWorkflowGenerationRequest({ requestId }),
  generationJob: (jobId, turnKey) => agentDsWorkflowGenerationJob({ jobId, turnKey }),
  generationResponse: (requestId, generation, response) =>
    agentDsWorkflowGenerationResponse({ requestId, generation, response }),
  createImage: (a) => codexCreateImage(a as Parameters<typeof codexCreateImage>[0]),
  cancelJob: (jobId) => cancelCodexCreate(jobId),
  cancel: (requestId) => agentDsWorkflowCancel({ requestId }),
  ingest: (requestId) => agentDsWorkflowIngestImages({ requestId }),
};

export interface AgentCardHost {
  projectId: string;
  session: WorkflowSession;
  /** The thread a new run's generations belong to: the focused one, else a new one. */
  thread: () => Promise<string>;
  /** The canvas read again after the run put cards on it. */
  changed: () => void;
}

export const AgentCardHostContext = createContext<AgentCardHost | null>(null);
export const useAgentCardHost = () => useContext(AgentCardHostContext);

const GAP = 40;

/** The result pictures as output cards in a column right of the workflow card. */
export async function placeBeside(
  projectId: string,
  doc: WorkflowDoc,
  assets: Asset[],
  nodeId: string,
  threadId: string,
): Promise<string[]> {
  if (assets.length === 0) return [];
  const card = doc.nodes.find((n) => n.id === nodeId);
  const x0 = (typeof card?.x === 'number' ? card.x : 0) + WORKFLOW_CARD.width + GAP;
  let y = typeof card?.y === 'number' ? card.y : 0;
  const { nodes } = await canvasGet(projectId);
  let z = topZ(nodes);
  const ids: string[] = [];
  for (const a of assets) {
    const c = referenceCard(uuid(), projectId, a, { x: x0, y }, ++z);
    const made = await nodeCreate({ ...c, threadId, role: 'output' });
    ids.push(made.id);
    y += c.height + 24;
  }
  // The open canvas of the project reads itself again to show them.
  openHosts.get(projectId)?.changed();
  return ids;
}

// The canvases open in this window, for work that outlives a screen (a workflow run) to refresh.
const openHosts = new Map<string, AgentCardHost>();
export function hostOpened(host: AgentCardHost): () => void {
  openHosts.set(host.projectId, host);
  return () => {
    if (openHosts.get(host.projectId) === host) openHosts.delete(host.projectId);
  };
}

export function agentDepsOf(host: AgentCardHost): AgentDeps {
  return {
    calls: agentCalls,
    projectId: host.projectId,
    doc: () => host.session.state.doc,
    save: async (change) => {
      await host.session.edit(change(host.session.state.doc));
      // A refused save keeps the edit in the window; the run must not go on as if it were stored.
      const { error } = host.session.state;
      if (error !== null) throw new Error(error);
    },
    place: (assets, nodeId, threadId) => placeBeside(host.projectId, host.session.state.doc, assets, nodeId, threadId),
  };
}

/** A new "direct" thread for a run started with no thread in focus. */
export async function newAgentThread(projectId: string): Promise<string> {
  const t = await threadCreate({ id: uuid(), projectId, title: 'Agent 卡片', origin: 'direct' });
  return t.id;
}
