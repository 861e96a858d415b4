// Drives one agent card run: starts the local agent, asks every 1.5 s for its generation
// requests, progress and result, answers each generation request with a job of its own (looked
// up first, so nothing is made twice), and takes the result onto the card and the canvas.
// Kept apart from any screen: a run goes on while its card is not drawn, and the workflow runner
// starts cards through `startAgentRun` too.
import { obj, str, list } from '../../common/payload';
import { Store } from '../../common/store';
import { errorText } from '../../ipc/transport';
import type { Asset } from '../../ipc/types';
import type { WorkflowDoc } from '../workflowDoc';
import { answerFromJob, readGenerationRequest, type GenerationAnswer, type GenerationRequest } from './answer';
import { generationJobIds, newRequestId, scopeUuid, sessionNodeIdOf } from './ids';
import {
  activeAgentRuns,
  withNewRun,
  withoutRun,
  withOutputs,
  withRun,
  withStep,
  type AgentRun,
  type AgentStep,
} from './runDoc';

export const POLL_MS = 1500;
/** How long a generation an earlier window started may stay unfound before it is sent again. */
export const MISSING_GRACE_MS = 10_000;
export const CODEX_STARTED = 'Codex CLI 已启动，等待结果';
export const CHANGED_UNDER_WAY = 'Agent 生图请求在执行期间被修改';

export interface PublicEvent {
  id: string;
  kind: string;
  text: string;
  status: string;
  at: number;
}

export interface AgentLive {
  phase: 'starting' | 'running' | 'stopping' | 'done' | 'failed' | 'stopped';
  notice: string | null;
  events: PublicEvent[];
  text: string | null;
  error: string | null;
  assets: Asset[];
  /** Generation requests answered in this window. */
  generations: number;
}

/** The back end as the driver uses it; tests give a fake. */
export interface AgentCalls {
  start(args: Record<string, unknown>): Promise<unknown>;
  result(requestId: string): Promise<unknown>;
  progress(requestId: string): Promise<unknown>;
  generationRequest(requestId: string): Promise<unknown>;
  generationJob(jobId: string, turnKey: string): Promise<unknown>;
  generationResponse(requestId: string, generation: GenerationRequest, response: GenerationAnswer): Promise<unknown>;
  createImage(args: Record<string, unknown>): Promise<unknown>;
  cancelJob(jobId: string): Promise<unknown>;
  cancel(requestId: string): Promise<unknown>;
  ingest(requestId: string): Promise<Asset[]>;
}

export interface AgentDeps {
  calls: AgentCalls;
  projectId: string;
  /** The workflow document as this window holds it now. */
  doc(): WorkflowDoc;
  /** Saves a change of the document (in order with the window's other saves). */
  save(change: (doc: WorkflowDoc) => WorkflowDoc): Promise<void>;
  /** Puts the result's pictures on the canvas beside the card; answers the new canvas cards' ids. */
  place(assets: Asset[], nodeId: string, threadId: string): Promise<string[]>;
  now?: () => number;
  every?: number;
}

export interface AgentStartInput {
  nodeId: string;
  threadId: string;
  instruction: string;
  source: string;
  images: string[];
  imageProvider: string;
  transport: 'codex-cli' | 'local-ds';
  visualProfile: { profileId: string; version: number } | null;
  /** The cards the run reads (its inputs). */
  locked: string[];
  /** Inside a loop body: no conversation carries over between items. */
  isolatedSession?: boolean;
}

const PHASE_OF_RUN: Record<AgentRun['status'], AgentLive['phase']> = {
  running: 'running',
  done: 'done',
  failed: 'failed',
  stopped: 'stopped',
};

/** What a finished run leaves on its card. */
export interface AgentOutputs {
  text: string | null;
  assetIds: string[];
  imageNodeIds: string[];
  sessionNodeIds: string[];
}

/**
 * Where a run's handles and end are stored: by default its own one-card entry in `runs`; a
 * workflow run keeps them in its step instead.
 */
export interface AgentRecord {
  /** Stores the step; `sessionNodeId` is a generation turn it just asked for. */
  saveStep(run: AgentRun, sessionNodeId?: string): Promise<void>;
  end(run: AgentRun, outputs: AgentOutputs | null): Promise<void>;
}

function documentRecord(deps: () => AgentDeps): AgentRecord {
  return {
    saveStep: (run) => deps().save((doc) => withStep(doc, run.id, run.nodeId, () => run.step)),
    end: (run, outputs) =>
      deps().save((doc) => {
        const ended = withRun(
          withStep(doc, run.id, run.nodeId, () => run.step),
          run.id,
          (r) => ({ ...r, status: run.status }),
        );
        return outputs ? withOutputs(ended, run.nodeId, outputs) : ended;
      }),
  };
}

const drivers = new Map<string, AgentCardDriver>();
/** Grows whenever a driver is taken up or let go, for the cards to look again. */
export const driversChanged = new Store(0);
// Keyed by run and card: a workflow run may hold several agent cards.
const keyOf = (run: AgentRun) => `${run.id}\n${run.nodeId}`;
const register = (d: AgentCardDriver) => {
  drivers.set(keyOf(d.run), d);
  driversChanged.set((n) => n + 1);
};

/** The driver of a one-card run this window drives, if any. */
export const driverOf = (runId: string): AgentCardDriver | undefined =>
  [...drivers.values()].find((d) => d.run.id === runId);

/** The driver of the card's newest run this window drives. */
export function driverOfNode(projectId: string, nodeId: string): AgentCardDriver | undefined {
  let found: AgentCardDriver | undefined;
  for (const d of drivers.values()) if (d.projectId === projectId && d.run.nodeId === nodeId) found = d;
  return found;
}

/** Starts a run of a card. Rejects (with the text to show) only when the run could not be stored. */
export async function startAgentRun(deps: AgentDeps, input: AgentStartInput): Promise<AgentCardDriver> {
  const now = deps.now ?? Date.now;
  const step: AgentStep = {
    kind: 'agent',
    status: 'starting',
    requestId: newRequestId(now()),
    transport: input.transport,
    imageProvider: input.imageProvider,
    startedAt: now(),
    generations: {},
  };
  const run: AgentRun = {
    id: crypto.randomUUID(),
    threadId: input.threadId,
    status: 'running',
    nodeId: input.nodeId,
    step,
  };
  // The request id is stored before the start is sent: a window opened meanwhile finds it.
  try {
    await deps.save((doc) => withNewRun(doc, run, input.locked));
  } catch (e) {
    // Not stored: nothing was started, and the card must not look busy.
    await deps.save((doc) => withoutRun(doc, run.id)).catch(() => {});
    throw e;
  }
  const d = new AgentCardDriver(deps, run);
  register(d);
  void d.begin(input);
  return d;
}

/**
 * Drives a card as a step of a workflow run, its handles stored through `record`: started with
 * `input`, or, without it, taken up by its saved request id and never started again.
 */
export function driveAgentStep(
  deps: AgentDeps,
  run: AgentRun,
  record: AgentRecord,
  input: AgentStartInput | null,
): AgentCardDriver {
  const d = new AgentCardDriver(deps, run, record, true);
  register(d);
  if (input) void d.begin(input);
  else d.poll();
  return d;
}

/** Takes up the active agent runs of a document that no driver of this window holds. */
export function resumeAgentRuns(deps: AgentDeps): AgentCardDriver[] {
  const taken: AgentCardDriver[] = [];
  for (const run of activeAgentRuns(deps.doc())) {
    const held = drivers.get(keyOf(run));
    if (held) {
      held.deps = deps;
      continue;
    }
    const d = new AgentCardDriver(deps, run);
    register(d);
    d.poll();
    taken.push(d);
  }
  return taken;
}

export class AgentCardDriver {
  readonly live: Store<AgentLive>;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private ticking = false;
  private ended = false;
  /** Creations this window sent, by generation request id; a refusal keeps its text. */
  private created = new Map<string, string | null>();
  private missingSince = new Map<string, number>();

  private readonly record: AgentRecord;

  constructor(
    public deps: AgentDeps,
    public run: AgentRun,
    record?: AgentRecord,
    /** A step of a workflow run: the runner stops it, not the card. */
    readonly inWorkflow = false,
  ) {
    this.record = record ?? documentRecord(() => this.deps);
    this.live = new Store<AgentLive>({
      phase: run.step.status === 'starting' ? 'starting' : PHASE_OF_RUN[run.status],
      notice: null,
      events: [],
      text: null,
      error: run.step.error ?? null,
      assets: [],
      generations: 0,
    });
  }

  get projectId(): string {
    return this.deps.projectId;
  }
  get requestId(): string {
    return this.run.step.requestId;
  }
  private now(): number {
    return (this.deps.now ?? Date.now)();
  }
  private patch(p: Partial<AgentLive>): void {
    this.live.set((s) => ({ ...s, ...p }));
  }

  async begin(input: AgentStartInput): Promise<void> {
    let reply: Record<string, unknown> | null;
    try {
      const [projectId, nodeId] = await Promise.all([scopeUuid(this.deps.projectId), scopeUuid(input.nodeId)]);
      reply = obj(
        await this.deps.calls.start({
          requestId: this.requestId,
          instruction: input.instruction,
          source: input.source,
          purpose: 'agent-text',
          images: input.images,
          sessionScope: { projectId, nodeId },
          imageProvider: input.imageProvider,
          transport: input.transport,
          // Loop items each get a conversation of their own; only the Codex transport keeps one.
          ...(input.transport === 'codex-cli' && input.isolatedSession ? { isolatedSession: true } : {}),
          sessionGeneration: true,
          visualProfile: input.visualProfile,
        }),
      );
    } catch (e) {
      await this.end('failed', { error: errorText(e) });
      return;
    }
    if (this.ended) return;
    const delivered = reply?.autoDelivered === true;
    const notice =
      input.transport === 'codex-cli'
        ? delivered
          ? CODEX_STARTED
          : str(reply?.notice)
        : delivered
          ? (str(reply?.sessionTitle) ?? '已送达本机 Agent')
          : str(reply?.notice);
    this.patch({ phase: 'running', notice });
    await this.saveStep((s) => ({ ...s, status: 'running' }));
    this.poll();
  }

  /** Asks now and then every 1.5 s until the run ends. */
  poll(): void {
    if (this.ended) return;
    if (this.live.get().phase === 'starting') this.patch({ phase: 'running' });
    void this.tick();
  }

  private schedule(): void {
    if (this.ended) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.tick(), this.deps.every ?? POLL_MS);
  }

  /** One round of questions; a round that finds the last one still out is skipped. */
  async tick(): Promise<void> {
    if (this.ticking || this.ended) return;
    this.ticking = true;
    try {
      const rid = this.requestId;
      const req = readGenerationRequest(await this.deps.calls.generationRequest(rid));
      if (this.ended) return;
      if (req) await this.generation(req);
      const events = readEvents(await this.deps.calls.progress(rid));
      if (this.ended) return;
      if (changed(this.live.get().events, events)) this.patch({ events });
      const result = obj(await this.deps.calls.result(rid));
      if (this.ended) return;
      if (result) await this.finish(result);
    } catch (e) {
      if (!this.ended) this.patch({ notice: errorText(e) });
    } finally {
      this.ticking = false;
      this.schedule();
    }
  }

  private async generation(req: GenerationRequest): Promise<void> {
    const ids = await generationJobIds(this.requestId, req.id);
    const handle = this.run.step.generations[req.id];
    let answer = answerFromJob(await this.deps.calls.generationJob(ids.jobId, ids.turnKey), ids);
    if (!answer) {
      if (this.created.has(req.id)) {
        const refused = this.created.get(req.id);
        if (!refused) return; // the job is being stored
        answer = { error: refused };
      } else if (handle?.started) {
        // Sent by an earlier window and not found: it may still be on its way in.
        const since = this.missingSince.get(req.id) ?? this.now();
        this.missingSince.set(req.id, since);
        if (this.now() - since < MISSING_GRACE_MS) return;
        this.create(req, ids);
        return;
      } else {
        await this.saveStep(
          (s) => ({
            ...s,
            generations: { ...s.generations, [req.id]: { ...ids, started: true, answered: false } },
          }),
          sessionNodeIdOf(ids.jobId, ids.turnKey),
        );
        this.create(req, ids);
        return;
      }
    }
    try {
      await this.deps.calls.generationResponse(this.requestId, req, answer);
    } catch (e) {
      // The agent replaced its request meanwhile: the next round answers the new one.
      if (errorText(e) === CHANGED_UNDER_WAY) return;
      throw e;
    }
    this.patch({ generations: this.live.get().generations + 1 });
    await this.saveStep((s) => ({
      ...s,
      generations: { ...s.generations, [req.id]: { ...ids, started: true, answered: true } },
    }));
  }

  private create(req: GenerationRequest, ids: { jobId: string; turnKey: string }): void {
    this.created.set(req.id, null);
    this.deps.calls
      .createImage({
        prompt: req.prompt,
        referenceImages: req.images,
        ratio: req.ratio,
        provider: this.run.step.imageProvider,
        projectId: this.deps.projectId,
        threadId: this.run.threadId,
        jobId: ids.jobId,
        turnKey: ids.turnKey,
        internalAgent: true,
      })
      .catch((e: unknown) => this.created.set(req.id, errorText(e)));
  }

  private async finish(result: Record<string, unknown>): Promise<void> {
    const error = str(result.error);
    if (error !== null) {
      await this.end('failed', { error });
      return;
    }
    const text = str(result.text);
    let assets: Asset[] = [];
    let nodeIds: string[] = [];
    if (Array.isArray(result.images)) {
      try {
        assets = await this.deps.calls.ingest(this.requestId);
        nodeIds = await this.deps.place(assets, this.run.nodeId, this.run.threadId);
      } catch (e) {
        await this.end('failed', { error: `Agent 图片入库失败：${errorText(e)}`, text });
        return;
      }
    }
    const sessionNodeIds = Object.values(this.run.step.generations)
      .filter((g) => g.started)
      .map((g) => sessionNodeIdOf(g.jobId, g.turnKey));
    const assetIds = assets.map((a) => a.id);
    await this.end('done', { text, assets }, { text, assetIds, imageNodeIds: nodeIds, sessionNodeIds });
  }

  /** Stops driving from this window without touching the run (the window goes away). */
  detach(): void {
    this.ended = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (drivers.get(keyOf(this.run)) === this) {
      drivers.delete(keyOf(this.run));
      driversChanged.set((n) => n + 1);
    }
  }

  /** Stops the run: stored as stopped first, then the agent and its unanswered jobs are cancelled. */
  async cancel(): Promise<void> {
    if (this.ended) return;
    this.patch({ phase: 'stopping' });
    const open = Object.values(this.run.step.generations).filter((g) => !g.answered);
    await this.end('stopped', {});
    const asks: Promise<unknown>[] = [this.deps.calls.cancel(this.requestId)];
    for (const g of open) asks.push(this.deps.calls.cancelJob(g.jobId));
    const outcomes = await Promise.allSettled(asks);
    const failed = outcomes.find((o) => o.status === 'rejected');
    if (failed) this.patch({ notice: `停止时出错：${errorText(failed.reason)}` });
  }

  private async end(
    status: 'done' | 'failed' | 'stopped',
    out: { text?: string | null; error?: string; assets?: Asset[] },
    outputs: AgentOutputs | null = null,
  ): Promise<void> {
    this.ended = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const stepStatus = status === 'stopped' ? 'cancelled' : status;
    this.run = {
      ...this.run,
      status,
      step: { ...this.run.step, status: stepStatus, ...(out.error ? { error: out.error } : {}) },
    };
    this.patch({
      phase: status,
      text: out.text ?? null,
      error: out.error ?? null,
      assets: out.assets ?? [],
      notice: status === 'done' ? null : this.live.get().notice,
    });
    try {
      await this.record.end(this.run, outputs);
    } catch (e) {
      this.patch({ notice: `保存运行结果失败：${errorText(e)}` });
    }
  }

  private async saveStep(change: (s: AgentStep) => AgentStep, sessionNodeId?: string): Promise<void> {
    this.run = { ...this.run, step: change(this.run.step) };
    await this.record.saveStep(this.run, sessionNodeId);
  }
}

export function readEvents(v: unknown): PublicEvent[] {
  const out: PublicEvent[] = [];
  for (const e of list(v).map(obj)) {
    if (!e) continue;
    out.push({
      id: str(e.id) ?? '',
      kind: str(e.kind) ?? '',
      text: str(e.text) ?? '',
      status: str(e.status) ?? '',
      at: typeof e.at === 'number' ? e.at : 0,
    });
  }
  return out;
}

// Progress is redrawn only when it changed (the file is rewritten whole on every event).
function changed(a: PublicEvent[], b: PublicEvent[]): boolean {
  if (a.length !== b.length) return true;
  for (let i = 0; i < a.length; i++)
    if (a[i].id !== b[i].id || a[i].status !== b[i].status || a[i].text !== b[i].text) return true;
  return false;
}
