// The project's workflow document as the page edits it: whole-document saves under the held
// revision, and the edit kept through every refusal until the user chooses what to do.
import { trackSave } from '../common/pendingSaves';
import { workflowGet, workflowSave } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { list, obj, str } from '../common/payload';

export const INVALID = '工作流数据无效';
export const CYCLE = '工作流包含循环';
export const CONFLICT = '工作流已被其他窗口修改，请重新打开项目';

export const WORKFLOW_CARD = { width: 344, height: 400 };

// `schema_version` is 1 in every stored document; one typed by hand keeps what was typed, for the
// back end to judge.
export type WorkflowDoc = Record<string, unknown> & { schema_version: unknown; nodes: Record<string, unknown>[] };

export interface WorkflowState {
  revision: number;
  /** The document as the user has it now (saved or not). */
  doc: WorkflowDoc;
  saving: boolean;
  /** The text of the last refusal; the edit in `doc` stays. */
  error: string | null;
  /** Another window saved first: the user reloads (dropping the edit) or keeps editing. */
  conflict: boolean;
}

export function asDoc(v: unknown): WorkflowDoc {
  const o = obj(v) ?? {};
  return { ...o, schema_version: 1, nodes: list(o.nodes).map((n) => obj(n) ?? {}) };
}

/** A document typed by hand, as the cards can draw it, with its version left as typed. */
export function typedDoc(v: unknown): WorkflowDoc {
  const o = obj(v) ?? {};
  return { ...o, schema_version: o.schema_version, nodes: list(o.nodes).map((n) => obj(n) ?? {}) };
}

/** The run the document says is active, if any: shown, never started or changed here. */
export function activeRun(doc: WorkflowDoc): { id: string; status: string } | null {
  const runs = Array.isArray(doc.runs) ? doc.runs : doc.run ? [doc.run] : [];
  for (const r of runs.map(obj)) {
    const status = str(r?.status);
    if (status === 'running' || status === 'waiting') return { id: str(r?.id) ?? '', status };
  }
  return null;
}

export class WorkflowSession {
  state: WorkflowState = {
    revision: 0,
    doc: asDoc({ nodes: [], run: null }),
    saving: false,
    error: null,
    conflict: false,
  };
  private listeners = new Set<() => void>();
  private queued: { doc: unknown } | null = null;
  /** Callers of `commit` whose document is in the queued save, and in the save under way. */
  private waiting: ((error: string | null) => void)[] = [];
  private sending: ((error: string | null) => void)[] = [];
  loaded = false;

  constructor(readonly projectId: string) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  get = () => this.state;
  private set(next: Partial<WorkflowState>) {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  async load(): Promise<void> {
    try {
      const r = await workflowGet(this.projectId);
      this.queued = null;
      this.settle(this.waiting.splice(0), CONFLICT);
      this.loaded = true;
      this.set({ revision: r.revision, doc: asDoc(r.document), error: null, conflict: false, saving: false });
    } catch (e) {
      this.set({ error: `读取工作流失败：${errorText(e)}` });
    }
  }

  /**
   * Each change saves the whole document; changes made while a save runs go in the next one.
   * `typed` is what the user typed, when the change came as text: it is sent exactly so.
   */
  edit(doc: WorkflowDoc, typed: unknown = doc): Promise<void> {
    this.set({ doc });
    if (this.state.conflict) {
      this.settle(this.waiting.splice(0), CONFLICT);
      return Promise.resolve();
    }
    if (this.state.saving) {
      this.queued = { doc: typed };
      return Promise.resolve();
    }
    return this.save(typed);
  }

  /** Like `edit`, and resolves once a save holding `doc` is stored: null, or the refusal's text. */
  commit(doc: WorkflowDoc): Promise<string | null> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      void this.edit(doc);
    });
  }

  private settle(waiters: ((error: string | null) => void)[], error: string | null) {
    for (const w of waiters) w(error);
  }

  retry(): Promise<void> {
    return this.state.conflict ? Promise.resolve() : this.save(this.state.doc);
  }

  private async save(doc: unknown): Promise<void> {
    this.sending = this.waiting.splice(0);
    this.set({ saving: true });
    try {
      const revision = await trackSave(workflowSave(this.projectId, this.state.revision, doc));
      this.set({ revision, saving: false, error: null });
      this.settle(this.sending.splice(0), null);
    } catch (e) {
      const text = errorText(e);
      this.queued = null;
      this.set({ saving: false, error: text, conflict: text === CONFLICT });
      this.settle([...this.sending.splice(0), ...this.waiting.splice(0)], text);
      return;
    }
    const next = this.queued;
    this.queued = null;
    if (next) await this.save(next.doc);
  }
}

const sessions = new Map<string, WorkflowSession>();

/** One session per project in this window: the canvas and the runner save through the same queue. */
export function workflowSessionFor(projectId: string): WorkflowSession {
  let s = sessions.get(projectId);
  if (!s) {
    s = new WorkflowSession(projectId);
    sessions.set(projectId, s);
  }
  return s;
}

// ---- edits of the document

export function newWorkflowNode(id: string, at: { x: number; y: number }): Record<string, unknown> {
  return {
    id,
    kind: 'generation',
    action: 'describe',
    x: at.x,
    y: at.y,
    prompt: '',
    provider: '',
    trigger: false,
    outputPorts: [],
    inputs: {},
    outputs: {},
  };
}

export function withNode(doc: WorkflowDoc, node: Record<string, unknown>): WorkflowDoc {
  const at = doc.nodes.findIndex((n) => n.id === node.id);
  const nodes = doc.nodes.slice();
  if (at < 0) nodes.push(node);
  else nodes[at] = node;
  return { ...doc, nodes };
}

/** Removing a card also removes every reference to it from the others' inputs. */
export function withoutNode(doc: WorkflowDoc, id: string): WorkflowDoc {
  const nodes = doc.nodes
    .filter((n) => n.id !== id)
    .map((n) => {
      const inputs = obj(n.inputs);
      if (!inputs) return n;
      const cleaned: Record<string, unknown> = {};
      for (const [port, refs] of Object.entries(inputs))
        cleaned[port] = list(refs).filter((r) => obj(r)?.nodeId !== id);
      return { ...n, inputs: cleaned };
    });
  return { ...doc, nodes };
}

/** Wires `from`'s output port into `to`'s input port. */
export function withWire(doc: WorkflowDoc, from: string, outPort: string, to: string, inPort: string): WorkflowDoc {
  const target = doc.nodes.find((n) => n.id === to);
  if (!target) return doc;
  const inputs = { ...(obj(target.inputs) ?? {}) };
  const refs = list(inputs[inPort]);
  if (refs.some((r) => obj(r)?.nodeId === from && obj(r)?.portId === outPort)) return doc;
  inputs[inPort] = [...refs, { nodeId: from, portId: outPort }];
  return withNode(doc, { ...target, inputs });
}

/** A library picture onto an image port. */
export function withImageInput(doc: WorkflowDoc, to: string, assetId: string, port = 'image'): WorkflowDoc {
  const target = doc.nodes.find((n) => n.id === to);
  if (!target) return doc;
  const inputs = { ...(obj(target.inputs) ?? {}) };
  inputs[port] = [...list(inputs[port]), { assetId }];
  return withNode(doc, { ...target, inputs });
}
