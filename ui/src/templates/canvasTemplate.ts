// A workflow template on the canvas: its steps laid out as workflow cards where the view is, and
// the other way, a selection of cards wrapped into a workflow container (with a template of it).
import { list, obj, str } from '../common/payload';
import { inputPortsOf, wireAllowed } from '../workflow/board';
import { newWorkflowNode, WORKFLOW_CARD, type WorkflowDoc } from '../workflow/workflowDoc';
import type { TemplateDoc } from './templateModel';
import { withSuffix } from './templateRun';

export interface PlacedTemplate {
  /** Workflow cards to add, wired as the template's edges say. */
  nodes: Record<string, unknown>[];
  /** Pictures the template carries, to be stored in the library and put on these cards' ports. */
  pictures: { nodeId: string; port: string; dataUrl: string }[];
}

const ACTIONS = ['describe', 'reuse', 'layers'];
const GAP = 40;

/**
 * The template's plan as new workflow cards whose top-left corner is `origin`. Text inputs with
 * content become text cards; the pictures of image inputs go to the ports their edges name. An edge
 * the canvas cannot draw (a loop's iteration port, for one) is left out rather than refused on save.
 */
export function placeTemplate(doc: TemplateDoc, origin: { x: number; y: number }, newId: () => string): PlacedTemplate {
  const plan = obj(doc.plan) ?? {};
  const ids = new Map<string, string>();
  const layout = new Map<string, { x: number; y: number }>();
  for (const item of list(doc.layout).map(obj)) {
    const key = str(item?.node) ?? (list(item?.inputs).map(str).find(Boolean) || null);
    if (key && typeof item?.x === 'number' && typeof item.y === 'number') layout.set(key, { x: item.x, y: item.y });
  }
  const minX = Math.min(0, ...[...layout.values()].map((p) => p.x));
  const minY = Math.min(0, ...[...layout.values()].map((p) => p.y));
  let next = 0;
  const at = (key: string) => {
    const p = layout.get(key);
    if (p) return { x: Math.round(origin.x + p.x - minX), y: Math.round(origin.y + p.y - minY) };
    // Without a layout the cards stand in a row.
    return { x: origin.x + next++ * (WORKFLOW_CARD.width + GAP), y: origin.y };
  };

  const nodes: Record<string, unknown>[] = [];
  for (const p of list(plan.nodes).map((n) => obj(n) ?? {})) {
    const key = str(p.id) ?? '';
    const id = newId();
    ids.set(key, id);
    const action = str(p.action);
    const node: Record<string, unknown> = {
      ...newWorkflowNode(id, at(key)),
      kind: str(p.kind) ?? 'generation',
      action: action && ACTIONS.includes(action) ? action : 'describe',
      prompt: str(p.prompt) ?? '',
    };
    if (p.ratio !== undefined) node.ratio = p.ratio;
    for (const k of ['loopMode', 'loopStartItem', 'agentTransport', 'overwriteDescribe'])
      if (p[k] !== undefined) node[k] = p[k];
    nodes.push(node);
  }
  for (const param of list(doc.parameters).map(obj)) {
    const target = nodes.find((n) => n.id === ids.get(str(param?.node) ?? ''));
    if (!target) continue;
    if (param?.field === 'ratio' && str(param.defaultValue)) target.ratio = param.defaultValue;
    if (param?.field === 'suffix') target.prompt = withSuffix(str(target.prompt) ?? '', str(param.defaultValue) ?? '');
  }

  const pictures: PlacedTemplate['pictures'] = [];
  const inputs = new Map(list(doc.inputs).map((i) => [str(obj(i)?.id) ?? '', obj(i) ?? {}]));
  const textCards = new Map<string, Record<string, unknown>>();
  for (const e of list(plan.edges).map((x) => obj(x) ?? {})) {
    const to = nodes.find((n) => n.id === ids.get(str(e.to) ?? ''));
    const fromKey = str(e.from) ?? '';
    const port = str(e.input) ?? '';
    if (!to) continue;
    const input = inputs.get(fromKey);
    if (input) {
      const content = obj(input.content);
      if (input.type === 'image' || !content) {
        if (!inputPortsOf(to).includes(port) || port === 'signal') continue;
        for (const image of list(content?.images).map(obj)) {
          const dataUrl = str(image?.dataUrl);
          if (dataUrl) pictures.push({ nodeId: str(to.id) ?? '', port, dataUrl });
        }
        continue;
      }
      let card = textCards.get(fromKey);
      if (!card) {
        const id = newId();
        card = {
          ...newWorkflowNode(id, at(fromKey)),
          kind: 'text',
          textSource: `text-${id}`,
          prompt: str(content.text) ?? '',
        };
        textCards.set(fromKey, card);
        nodes.push(card);
      }
      wire(card, 'text', to, port);
      continue;
    }
    const from = nodes.find((n) => n.id === ids.get(fromKey));
    if (from) wire(from, str(e.output) ?? '', to, port);
  }
  return { nodes, pictures };
}

function wire(from: Record<string, unknown>, outPort: string, to: Record<string, unknown>, inPort: string) {
  if (!wireAllowed(from, outPort, to, inPort)) return;
  const inputs = { ...(obj(to.inputs) ?? {}) };
  inputs[inPort] = [...list(inputs[inPort]), { nodeId: from.id, portId: outPort }];
  to.inputs = inputs;
}

/** The size a placed template takes, to find it a free spot. */
export function templateSize(doc: TemplateDoc): { width: number; height: number } {
  const placed = placeTemplate(doc, { x: 0, y: 0 }, counter());
  const right = Math.max(...placed.nodes.map((n) => (n.x as number) + WORKFLOW_CARD.width));
  const bottom = Math.max(...placed.nodes.map((n) => (n.y as number) + WORKFLOW_CARD.height));
  return { width: Math.max(right, WORKFLOW_CARD.width), height: Math.max(bottom, WORKFLOW_CARD.height) };
}

function counter() {
  let i = 0;
  return () => `n${++i}`;
}

// ---- encapsulation

const TEMPLATE_KINDS = ['agent', 'skill', 'trigger', 'generation', 'instruction', 'visual-profile', 'loop'];
const TEMPLATE_PORTS = ['text', 'image', 'signal', 'visual-profile'];

/**
 * A template of the selected workflow cards, or null where the selection cannot make one (a
 * template needs 2 to 24 steps of the kinds it knows). Ids become identifiers; edges between the
 * chosen cards are kept where both ends use the same kind of value; cards nothing is wired from
 * are its outputs.
 */
export function templateOfSelection(
  doc: WorkflowDoc,
  members: ReadonlySet<string>,
  name: string,
  id: string,
): TemplateDoc | null {
  const chosen = doc.nodes.filter(
    (n) => members.has(str(n.id) ?? '') && TEMPLATE_KINDS.includes(str(n.kind) ?? '') && typeof n.x === 'number',
  );
  if (chosen.length < 2 || chosen.length > 24) return null;
  const key = new Map(chosen.map((n, i) => [str(n.id) ?? '', `n${i + 1}`]));
  const v4 = chosen.some((n) => n.kind === 'loop' || n.agentTransport !== undefined);
  const nodes = chosen.map((n) => {
    const p: Record<string, unknown> = { id: key.get(str(n.id) ?? ''), kind: n.kind, action: n.action };
    if (typeof n.prompt === 'string' && n.prompt !== '') p.prompt = n.prompt.slice(0, 4000);
    if (n.ratio !== undefined) p.ratio = n.ratio;
    if (n.kind === 'instruction' && n.action === 'describe' && typeof n.overwriteDescribe === 'boolean')
      p.overwriteDescribe = n.overwriteDescribe;
    if (v4 && n.kind === 'loop') {
      if (n.loopMode === 'rows' || n.loopMode === 'images') p.loopMode = n.loopMode;
      if (typeof n.loopStartItem === 'number') p.loopStartItem = n.loopStartItem;
    }
    if (v4 && n.kind === 'agent' && ['cloud', 'local-ds', 'codex-cli'].includes(str(n.agentTransport) ?? ''))
      p.agentTransport = n.agentTransport;
    return p;
  });
  const edges: Record<string, unknown>[] = [];
  const wiredFrom = new Set<string>();
  for (const n of chosen)
    for (const [port, refs] of Object.entries(obj(n.inputs) ?? {}))
      for (const r of list(refs).map(obj)) {
        const from = key.get(str(r?.nodeId) ?? '');
        const out = str(r?.portId) ?? '';
        if (!from || out !== port || !TEMPLATE_PORTS.includes(port) || edges.length >= 64) continue;
        edges.push({ from, output: out, to: key.get(str(n.id) ?? ''), input: port });
        wiredFrom.add(from);
      }
  const ends = nodes.filter((p) => !wiredFrom.has(p.id as string));
  const outputs = (ends.length > 0 ? ends : nodes.slice(-1)).slice(0, 48).map((p, i) => ({
    id: `out${i + 1}`,
    label: `输出 ${i + 1}`,
    node: p.id,
    port: p.kind === 'visual-profile' ? 'visual-profile' : 'image',
  }));
  const left = Math.min(...chosen.map((n) => n.x as number));
  const top = Math.min(...chosen.map((n) => n.y as number));
  return {
    format: 'quorvelle-workflow-template',
    schemaVersion: v4 ? 4 : 3,
    id,
    revision: 0,
    name,
    description: '',
    plan: { summary: name, nodes, edges },
    inputs: [],
    parameters: [],
    outputs,
    layout: chosen.map((n, i) => ({
      id: `L${i + 1}`,
      node: key.get(str(n.id) ?? ''),
      x: (n.x as number) - left,
      y: (n.y as number) - top,
      width: WORKFLOW_CARD.width,
      height: WORKFLOW_CARD.height,
      enclosed: true,
    })),
  };
}
