// One planner card's request to the local agent: started with the card's requirement and its
// sources, then every 2 s its draft is read; each new draft is checked and answered, and the
// committed plan's cards are inserted on the workflow once. Never a step of a workflow run.
import { uuid } from '../../common/ids';
import { obj, str } from '../../common/payload';
import { Store } from '../../common/store';
import { errorText } from '../../ipc/transport';
import type { WorkflowNode } from '../runner/types';
import { activeRun, type WorkflowDoc } from '../workflowDoc';
import { newRequestId, scopeUuid } from '../agentCard/ids';
import { checkPlan, planContract, planSources, type PlanSource } from './planDraft';

export const POLL_MS = 2000;
export const NO_REQUIREMENT = '请先填写规划要求';
export const WAIT_FOR_RUN = '工作流正在运行，结束后再插入方案';

export interface PlannerCalls {
  start(args: Record<string, unknown>): Promise<unknown>;
  result(requestId: string): Promise<unknown>;
  feedback(args: { requestId: string; revision: number; text: string; error: string | null }): Promise<string>;
  cancel(requestId: string): Promise<unknown>;
}

export interface PlannerDeps {
  calls: PlannerCalls;
  projectId: string;
  doc(): WorkflowDoc;
  /** Saves the document; resolves with the refusal's text, or null once stored. */
  commit(doc: WorkflowDoc): Promise<string | null>;
  now?: () => number;
  every?: number;
  newId?: () => string;
}

export interface DraftSeen {
  revision: number;
  error: string | null;
}

export interface PlannerLive {
  phase: 'starting' | 'waiting' | 'inserted' | 'failed' | 'stopped';
  notice: string | null;
  drafts: DraftSeen[];
  error: string | null;
  summary: string | null;
  inserted: string[];
}

const runs = new Map<string, PlannerRun>();
export const plannersChanged = new Store(0);
const key = (projectId: string, nodeId: string) => `${projectId}:${nodeId}`;

/** The planner run of a card in this window, if any. */
export const plannerRunOf = (projectId: string, nodeId: string) => runs.get(key(projectId, nodeId));

/** Starts planning for the card; refuses (throws) before anything is sent when the card has no requirement. */
export function startPlanner(deps: PlannerDeps, planner: WorkflowNode): PlannerRun {
  const instruction = str(planner.prompt) ?? '';
  if (!instruction.trim()) throw new Error(NO_REQUIREMENT);
  const id = str(planner.id) ?? '';
  runs.get(key(deps.projectId, id))?.stop();
  const run = new PlannerRun(deps, id, planSources(planner));
  runs.set(key(deps.projectId, id), run);
  plannersChanged.set((n) => n + 1);
  void run.begin(instruction);
  return run;
}

export class PlannerRun {
  readonly requestId: string;
  readonly live = new Store<PlannerLive>({
    phase: 'starting',
    notice: null,
    drafts: [],
    error: null,
    summary: null,
    inserted: [],
  });
  private timer: ReturnType<typeof setTimeout> | null = null;
  private ticking = false;
  /** Drafts answered, by revision and text, so each is answered once. */
  private answered = new Map<number, string>();

  constructor(
    private readonly deps: PlannerDeps,
    readonly nodeId: string,
    private readonly sources: PlanSource[],
  ) {
    this.requestId = newRequestId((deps.now ?? Date.now)());
  }

  private patch(p: Partial<PlannerLive>) {
    this.live.set((s) => ({ ...s, ...p }));
  }
  private get ended() {
    const phase = this.live.get().phase;
    return phase === 'inserted' || phase === 'failed' || phase === 'stopped';
  }

  async begin(instruction: string): Promise<void> {
    try {
      const [projectId, nodeId] = await Promise.all([scopeUuid(this.deps.projectId), scopeUuid(this.nodeId)]);
      const reply = obj(
        await this.deps.calls.start({
          requestId: this.requestId,
          instruction,
          source: planContract(this.sources),
          purpose: 'planning-v2',
          sessionScope: { projectId, nodeId },
          transport: 'local-ds',
        }),
      );
      if (this.ended) return;
      this.patch({
        phase: 'waiting',
        notice: reply?.autoDelivered === true ? (str(reply.sessionTitle) ?? '已送达本机 Agent') : str(reply?.notice),
      });
    } catch (e) {
      this.patch({ phase: 'failed', error: errorText(e) });
      return;
    }
    void this.tick();
  }

  stop(): void {
    if (this.ended) return;
    this.patch({ phase: 'stopped' });
    if (this.timer) clearTimeout(this.timer);
    this.deps.calls.cancel(this.requestId).catch(() => {});
  }

  /** One look at the result file; a look that finds the last one still out is skipped. */
  async tick(): Promise<void> {
    if (this.ticking || this.ended) return;
    this.ticking = true;
    try {
      const result = obj(await this.deps.calls.result(this.requestId));
      if (result && !this.ended) await this.take(result);
    } catch (e) {
      if (!this.ended) this.patch({ notice: errorText(e) });
    } finally {
      this.ticking = false;
      if (!this.ended) this.timer = setTimeout(() => void this.tick(), this.deps.every ?? POLL_MS);
    }
  }

  private async take(result: Record<string, unknown>): Promise<void> {
    const error = str(result.error);
    if (error !== null) return this.patch({ phase: 'failed', error });
    const text = str(result.text);
    const revision = result.revision;
    if (result.schemaVersion !== 2 || text === null || typeof revision !== 'number')
      return this.patch({ phase: 'failed', error: '规划助手没有按两阶段协议返回方案' });
    const verdict = checkPlan(text, this.sources, this.deps.doc(), this.planner(), this.deps.newId ?? uuid);
    if (result.phase === 'commit') {
      // Only the very draft that was answered as good may be inserted; the back end checks its digest.
      if (this.answered.get(revision) !== text || !verdict.ok)
        return this.patch({ phase: 'failed', error: verdict.ok ? '提交的方案没有经过校验' : verdict.error });
      await this.deps.calls.feedback({ requestId: this.requestId, revision, text, error: null });
      return this.insert(verdict.nodes, text);
    }
    if (this.answered.get(revision) === text) return;
    const err = verdict.ok ? null : verdict.error;
    await this.deps.calls.feedback({ requestId: this.requestId, revision, text, error: err });
    this.answered.set(revision, text);
    this.patch({ drafts: [...this.live.get().drafts, { revision, error: err }] });
  }

  private planner(): WorkflowNode {
    return this.deps.doc().nodes.find((n) => n.id === this.nodeId) ?? { id: this.nodeId };
  }

  private async insert(nodes: WorkflowNode[], text: string): Promise<void> {
    const doc = this.deps.doc();
    if (activeRun(doc)) return this.patch({ notice: WAIT_FOR_RUN });
    const refused = await this.deps.commit({ ...doc, nodes: [...doc.nodes, ...nodes] });
    if (refused) return this.patch({ notice: `方案插入失败：${refused}` });
    const summary = str(obj(JSON.parse(text))?.summary);
    this.patch({ phase: 'inserted', notice: null, summary, inserted: nodes.map((n) => str(n.id) ?? '') });
  }
}
