// What an agent card hands its agent: the requirement, the text it works on and its pictures,
// gathered from the card and from what is wired into it.
import { list, obj, str } from '../../common/payload';
import type { WorkflowDoc } from '../workflowDoc';

export interface AgentInputs {
  instruction: string;
  source: string;
  assetIds: string[];
  /** The cards the run reads. */
  upstream: string[];
}

const textOf = (output: unknown): string | null => {
  const o = obj(output);
  return o?.type === 'text' ? str(o.text) : null;
};

export function gatherInputs(doc: WorkflowDoc, nodeId: string): AgentInputs {
  const node = doc.nodes.find((n) => n.id === nodeId);
  const inputs = obj(node?.inputs) ?? {};
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const upstream = new Set<string>();
  const texts: string[] = [];
  const assetIds: string[] = [];
  const addAsset = (id: unknown) => {
    if (typeof id === 'string' && id !== '' && !assetIds.includes(id)) assetIds.push(id);
  };
  for (const ref of list(inputs.text).map(obj)) {
    const from = str(ref?.nodeId);
    if (!from || typeof ref?.canvasNodeId === 'string') continue;
    upstream.add(from);
    const outputs = obj(byId.get(from)?.outputs) ?? {};
    const t =
      textOf(outputs[str(ref?.portId) ?? '']) ??
      Object.values(outputs)
        .map(textOf)
        .find((x) => x) ??
      null;
    if (t && t.trim() !== '') texts.push(t);
  }
  for (const ref of list(inputs.image).map(obj)) {
    if (!ref) continue;
    if (typeof ref.groupId === 'string') list(ref.assetIds).forEach(addAsset);
    else if (typeof ref.assetId === 'string') addAsset(ref.assetId);
    else if (typeof ref.nodeId === 'string' && typeof ref.canvasNodeId !== 'string') {
      upstream.add(ref.nodeId);
      const out = obj(obj(byId.get(ref.nodeId)?.outputs)?.[str(ref.portId) ?? 'image']);
      if (out?.type === 'image') list(out.assetIds).forEach(addAsset);
    }
  }
  for (const ref of list(inputs.signal).map(obj)) if (typeof ref?.nodeId === 'string') upstream.add(ref.nodeId);
  const instruction = str(node?.prompt) ?? '';
  // The agent needs something to work on: with nothing wired in, the requirement is the task.
  const source = texts.length > 0 ? texts.join('\n\n') : instruction;
  return { instruction, source, assetIds, upstream: [...upstream].filter((id) => byId.has(id)) };
}

export const AGENT_TRANSPORTS: Record<string, string> = {
  'codex-cli': 'Codex CLI',
  'local-ds': '本机 Agent 会话',
};

export const transportOf = (node: Record<string, unknown>): 'codex-cli' | 'local-ds' =>
  node.agentTransport === 'local-ds' ? 'local-ds' : 'codex-cli';

/** The card's image provider when it names one the agent may use, else Codex. */
export function imageProviderOf(node: Record<string, unknown>): string {
  const p = (str(node.provider) ?? '').trim();
  return p === 'codex' || p === 'jimeng' || p.startsWith('quorvelle-cloud-image_') ? p : 'codex';
}
