// The runner as the page uses it: one per project in this window, living beside the screens (a run
// goes on when the canvas is left or another project opened). It feeds events to the reducer,
// saves what it decides through the project's one save queue, and runs the cards' drivers.
import { uuid } from '../../common/ids';
import { list, obj } from '../../common/payload';
import { listen } from '../../ipc/client';
import { canvasGet, threadCreate } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { CONFLICT, workflowSessionFor, type WorkflowDoc, type WorkflowSession } from '../workflowDoc';
import { describeDriver, reuseDriver, textDriver } from './cards/basic';
import { localAgentDriver } from './cards/agent';
import { comfyVideoDriver } from './cards/comfyVideo';
import { CREATIVE_CHANGED, generationDriver } from './cards/generation';
import { layersDriver } from './cards/layers';
import { visualProfileDriver } from './cards/visualProfile';
import { Aborted } from './cards/wait';
import { picturesOf, watchedCanvasNodes, type CanvasLike } from './canvasPictures';
import { gatherInputs, loopItems } from './inputs';
import { runsOf, type RunMode } from './plan';
import { reduce, type Effect, type RunnerEvent } from './reducer';
import { checkWorkflowDocument } from './validate';
import {
  isActiveStatus,
  type CardDriver,
  type Outputs,
  type StepContext,
  type StepOutcome,
  type WorkflowRun,
} from './types';

export const NO_DRIVER = '这类卡片还不能在工作流中运行';

/** This window, for the runs it drives; a reload is a new window, so its runs are taken up again. */
export const WINDOW_ID = uuid();

const drivers: CardDriver[] = [generationDriver, describeDriver, reuseDriver, textDriver];

/** Card kinds built elsewhere join here (agents, ComfyUI video, layers, …). */
export function registerDriver(d: CardDriver) {
  if (!drivers.includes(d)) drivers.unshift(d);
}
[comfyVideoDriver(), layersDriver(), visualProfileDriver(), localAgentDriver()].forEach(registerDriver);

/** A check every document passes before the runner saves it; null when it may be saved. */
let checkDocument: (doc: WorkflowDoc) => string | null = (doc) => {
  const v = checkWorkflowDocument(doc);
  return v.ok ? null : v.error;
};
export function setDocumentCheck(check: (doc: WorkflowDoc) => string | null) {
  checkDocument = check;
}

// ---- which windows are alive: asked over a channel every window of the app listens on

const channel = typeof BroadcastChannel === 'undefined' ? null : new BroadcastChannel('qv-workflow-windows');
channel?.addEventListener('message', (e: MessageEvent<{ ask?: string }>) => {
  if (e.data?.ask) channel.postMessage({ here: WINDOW_ID, to: e.data.ask });
});
const ANSWER_MS = 800;

export function aliveWindows(): Promise<string[]> {
  if (!channel) return Promise.resolve([]);
  const ask = uuid();
  const alive: string[] = [];
  const listener = (e: MessageEvent<{ here?: string; to?: string }>) => {
    if (e.data?.to === ask && e.data.here) alive.push(e.data.here);
  };
  channel.addEventListener('message', listener);
  channel.postMessage({ ask });
  return new Promise((resolve) =>
    setTimeout(() => {
      channel.removeEventListener('message', listener);
      resolve(alive);
    }, ANSWER_MS),
  );
}

// While the page goes away (a reload, a closed window) its calls fail; that is not the steps'
// failure: nothing more is decided or saved, and the next window takes the runs up.
let leaving = false;
if (typeof window !== 'undefined')
  window.addEventListener('pagehide', (e) => {
    if (!e.persisted) leaving = true;
  });

export interface RunnerView {
  /** Live progress per card; never saved. */
  progress: Record<string, string>;
  /** The last refusal or failure to save, shown beside the run buttons. */
  notice: string | null;
}

const TAKE_UP_MS = 5_000;
/** New pictures reach the canvas with these; a trigger watching a canvas node looks then. */
const PICTURE_EVENTS = [CREATIVE_CHANGED, 'library://assets-changed'];

export class ProjectRunner {
  private controllers = new Map<string, AbortController>();
  private view: RunnerView = { progress: {}, notice: null };
  private listeners = new Set<() => void>();
  private watch: ReturnType<typeof setInterval> | null = null;
  /** The document as this window last meant to store it, and the re-read under way after a conflict. */
  private latest: WorkflowDoc | null = null;
  private recovering: Promise<string | null> | null = null;
  /** Pictures of watched canvas nodes this window has seen; a node's first look only notes them. */
  private seenPictures = new Map<string, Set<string>>();
  private listening = false;
  private looking: Promise<void> = Promise.resolve();

  constructor(
    readonly projectId: string,
    readonly session: WorkflowSession,
    private readonly window = WINDOW_ID,
    private readonly now = () => Date.now(),
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  get = () => this.view;
  private setView(next: Partial<RunnerView>) {
    this.view = { ...this.view, ...next };
    for (const l of this.listeners) l();
  }
  dismissNotice = () => this.setView({ notice: null });

  /**
   * Starts a run; `threadId` is the focused thread, else a new one is made for it. Resolves with
   * the refusal shown, or null once the run is stored.
   */
  async start(mode: RunMode, nodeId?: string, threadId?: string | null, nodeIds?: string[]): Promise<string | null> {
    // Refusals come before anything is made or saved.
    const refused = this.refusal(this.session.state.doc, mode, nodeIds, nodeId);
    if (refused) {
      this.setView({ notice: refused });
      return refused;
    }
    const thread = threadId || (await this.runThread());
    if (typeof thread !== 'string') return thread.failed;
    this.setView({ notice: null });
    return this.dispatch({ type: 'start', mode, nodeId, nodeIds, threadId: thread });
  }

  /** Why a start in `mode` over `doc` (the document about to be saved) would be refused, or null. */
  refusal(doc: WorkflowDoc, mode: RunMode, nodeIds?: string[], nodeId?: string): string | null {
    const dry = reduce(doc, { type: 'start', mode, nodeId, nodeIds, threadId: '' }, this.ctx());
    return dry.effects.find((e) => e.type === 'refused')?.text ?? null;
  }

  /**
   * With no thread in focus, runs go on with the newest run's thread while it is on the canvas and
   * not archived, rather than each making one more thread of the same name.
   */
  private async runThread(): Promise<string | { failed: string }> {
    const runs = runsOf(this.session.state.doc);
    const last = runs[runs.length - 1]?.threadId;
    if (last) {
      try {
        const threads = (await canvasGet(this.projectId)).threads ?? [];
        if (threads.some((t) => t.id === last && t.archivedAt === null)) return last;
      } catch {
        // Not known to be there: a new thread is made.
      }
    }
    return this.newThread();
  }

  /** A new "direct" thread for a run, or the failure, which is shown beside the run buttons. */
  private async newThread(): Promise<string | { failed: string }> {
    try {
      return (await threadCreate({ id: uuid(), projectId: this.projectId, title: '工作流', origin: 'direct' })).id;
    } catch (e) {
      const failed = `新建线程失败：${errorText(e)}`;
      this.setView({ notice: failed });
      return { failed };
    }
  }

  stop = (runId: string) => this.dispatch({ type: 'stop', runId });
  resume = (runId: string) => {
    this.setView({ notice: null });
    return this.dispatch({ type: 'continue', runId });
  };
  /** Ends a waiting step as the person decided (a confirmed draft, a skip) and goes on. */
  settle = (runId: string, nodeId: string, outputs: Outputs) =>
    this.dispatch({ type: 'settle', runId, nodeId, outputs });

  /**
   * Takes up the active runs whose window is gone (closed, reloaded, crashed), and keeps looking
   * while other windows drive runs of this project.
   */
  async takeUp(): Promise<void> {
    const others = () =>
      runsOf(this.session.state.doc).some((r) => isActiveStatus(r.status) && r.driverWindow !== this.window);
    if (others()) {
      const alive = await aliveWindows();
      await this.dispatch({ type: 'adopt', alive });
    }
    if (others() && !this.watch) this.watch = setInterval(() => void this.takeUp(), TAKE_UP_MS);
    else if (!others() && this.watch) {
      clearInterval(this.watch);
      this.watch = null;
    }
    if (!this.listening) {
      this.listening = true;
      for (const event of PICTURE_EVENTS) await listen(event, () => void this.lookAtCanvas());
      await this.lookAtCanvas();
    }
  }

  /** Reads the canvas again when a trigger watches one of its nodes. */
  lookAtCanvas = (): Promise<void> => {
    this.looking = this.looking.then(async () => {
      if (watchedCanvasNodes(this.session.state.doc).length === 0) return;
      try {
        await this.canvasSeen(await canvasGet(this.projectId));
      } catch {
        // The next change of the canvas looks again.
      }
    });
    return this.looking;
  };

  /** Notes the pictures of the canvas nodes triggers watch; each new one fires them. */
  async canvasSeen(canvas: CanvasLike): Promise<void> {
    const fresh: { canvasNodeId: string; assetIds: string[]; threadId: string | null }[] = [];
    for (const id of watchedCanvasNodes(this.session.state.doc)) {
      const now = picturesOf(canvas, id);
      const known = this.seenPictures.get(id);
      if (!known) {
        // What a node shows when first looked at came before: it fires nothing.
        this.seenPictures.set(id, new Set(now));
        continue;
      }
      const added = now.filter((a) => !known.has(a));
      for (const a of added) known.add(a);
      if (added.length > 0)
        fresh.push({
          canvasNodeId: id,
          assetIds: added,
          threadId: canvas.nodes.find((n) => n.id === id)?.threadId ?? null,
        });
    }
    for (const f of fresh) {
      const e = { type: 'pictures' as const, canvasNodeId: f.canvasNodeId, assetIds: f.assetIds, threadId: '' };
      // Seen by another window already: nothing fires, and no thread is made for it.
      if (reduce(this.session.state.doc, e, this.ctx()).effects.length === 0) continue;
      const threadId = f.threadId ?? (await this.threadForPictures());
      if (threadId) await this.dispatch({ ...e, threadId });
    }
  }

  /** A run fired by a canvas picture goes on the newest run's thread, else on a new one. */
  private async threadForPictures(): Promise<string | null> {
    const runs = runsOf(this.session.state.doc);
    const last = runs[runs.length - 1]?.threadId;
    if (last) return last;
    const made = await this.newThread();
    return typeof made === 'string' ? made : null;
  }

  private ctx() {
    return { now: this.now(), newId: uuid, window: this.window };
  }

  /** Applies one event; resolves with the save's refusal, or null once it is stored. */
  dispatch(e: RunnerEvent): Promise<string | null> {
    if (leaving) return Promise.resolve('leaving');
    const { doc, effects } = reduce(this.session.state.doc, e, this.ctx());
    let saved: Promise<string | null> = Promise.resolve(null);
    for (const x of effects) {
      if (x.type === 'save') saved = this.commit(doc);
      else if (x.type === 'refused') this.setView({ notice: x.text });
      else if (x.type === 'abort') {
        this.controllers.get(x.runId)?.abort();
        this.controllers.delete(x.runId);
      } else if (x.type === 'step') void saved.then((err) => (err ? undefined : this.runStep(x)));
      else void saved.then(() => this.cancel(x));
    }
    return saved;
  }

  private async commit(doc: WorkflowDoc): Promise<string | null> {
    const bad = checkDocument(doc);
    if (bad) {
      this.setView({ notice: `工作流保存失败：${bad}` });
      return bad;
    }
    this.latest = doc;
    let err = await this.session.commit(doc);
    if (err === CONFLICT) {
      // Saves refused meanwhile join the one re-read, which applies the newest of them.
      this.recovering ??= this.recover().finally(() => (this.recovering = null));
      err = await this.recovering;
    }
    if (err) this.setView({ notice: `工作流保存失败：${err}` });
    return err;
  }

  /** Another window saved first: read its document and apply again only what this window drives. */
  private async recover(): Promise<string | null> {
    await this.session.load();
    const mine = this.latest ?? this.session.state.doc;
    const fresh = this.session.state.doc;
    const theirs = new Map(runsOf(fresh).map((r) => [r.id, r]));
    const runs = runsOf(fresh).slice();
    const nodes = new Map(fresh.nodes.map((n) => [n.id, n]));
    for (const r of runsOf(mine)) {
      if (r.driverWindow !== this.window) continue;
      const other = theirs.get(r.id);
      if (other && other.driverWindow !== this.window && isActiveStatus(other.status)) {
        // Taken over meanwhile: that window drives it now.
        this.controllers.get(r.id)?.abort();
        this.controllers.delete(r.id);
        continue;
      }
      const at = runs.findIndex((x) => x.id === r.id);
      if (at < 0) runs.push(r);
      else runs[at] = r;
      for (const id of r.writeNodeIds ?? r.order) {
        const m = mine.nodes.find((n) => n.id === id);
        const f = nodes.get(id);
        if (m && f)
          nodes.set(id, {
            ...f,
            outputs: m.outputs,
            ...(m.resultNodeIds ? { resultNodeIds: m.resultNodeIds } : {}),
            ...(m.sessionNodeIds ? { sessionNodeIds: m.sessionNodeIds } : {}),
            ...(m.textTarget ? { textTarget: m.textTarget } : {}),
          });
      }
    }
    const merged: WorkflowDoc = { ...fresh, runs, run: null, nodes: fresh.nodes.map((n) => nodes.get(n.id) ?? n) };
    return this.session.commit(merged);
  }

  private setProgress(nodeId: string, text: string | null) {
    const progress = { ...this.view.progress };
    if (text === null) delete progress[nodeId];
    else progress[nodeId] = text;
    this.setView({ progress });
  }

  private controller(runId: string) {
    let c = this.controllers.get(runId);
    if (!c) {
      c = new AbortController();
      this.controllers.set(runId, c);
    }
    return c;
  }

  private async runStep(x: Extract<Effect, { type: 'step' }>) {
    const doc = this.session.state.doc;
    const run = runsOf(doc).find((r) => r.id === x.runId);
    const node = doc.nodes.find((n) => n.id === x.nodeId);
    const step = run?.steps[x.nodeId];
    if (!run || !node || !step) return;
    const ctrl = this.controller(run.id);
    const end = (outcome: StepOutcome) => {
      if (!ctrl.signal.aborted) void this.dispatch({ type: 'ended', runId: run.id, nodeId: x.nodeId, outcome });
    };
    this.setProgress(x.nodeId, '运行中…');
    try {
      const inputs = await gatherInputs(doc, run, x.nodeId, async () => (await canvasGet(this.projectId)).nodes);
      if (node.kind === 'loop') {
        const whole = list(obj(node.inputs)?.text).some((r) => obj(r)?.whole === true);
        const { items, notice } = loopItems(node.loopMode, inputs, whole);
        if (!ctrl.signal.aborted)
          void this.dispatch({ type: 'loopReady', runId: run.id, nodeId: x.nodeId, items, notice });
        return;
      }
      const driver = drivers.find((d) => d.accepts(node));
      if (!driver) return end({ status: 'failed', error: NO_DRIVER });
      const ctx: StepContext = {
        projectId: this.projectId,
        run: { id: run.id, threadId: run.threadId },
        node,
        inputs,
        isolatedSession: run.loop?.bodyIds.includes(x.nodeId) ?? false,
        saveHandle: async (handle, nodePatch) => {
          const err = await this.dispatch({ type: 'handle', runId: run.id, nodeId: x.nodeId, handle, nodePatch });
          if (err) throw new Error(err);
          // Stopped (or taken over) while saving: the work is not sent.
          if (ctrl.signal.aborted || !this.stillRunning(run.id, x.nodeId)) throw new Aborted();
        },
        progress: (text) => this.setProgress(x.nodeId, text),
        signal: ctrl.signal,
        doc: () => this.session.state.doc,
      };
      const outcome = x.resume && step.handle ? await driver.resume(ctx, step.handle) : await driver.start(ctx);
      end(outcome);
    } catch (e) {
      if (!(e instanceof Aborted) && !ctrl.signal.aborted) end({ status: 'failed', error: errorText(e) });
    } finally {
      this.setProgress(x.nodeId, null);
    }
  }

  private stillRunning(runId: string, nodeId: string) {
    const r: WorkflowRun | undefined = runsOf(this.session.state.doc).find((x) => x.id === runId);
    return r?.status === 'running' && r.driverWindow === this.window && r.steps[nodeId]?.status === 'running';
  }

  private async cancel(x: Extract<Effect, { type: 'cancel' }>) {
    const node = this.session.state.doc.nodes.find((n) => n.id === x.nodeId);
    const driver = node ? drivers.find((d) => d.accepts(node)) : undefined;
    try {
      await driver?.cancel({ projectId: this.projectId, node: node! }, x.handle);
    } catch {
      // The work may have ended on its own meanwhile; the run is stopped either way.
    }
  }
}

const runners = new Map<string, ProjectRunner>();

/** The runner of a project in this window, made on first use. */
export function runnerFor(projectId: string): ProjectRunner {
  let r = runners.get(projectId);
  if (!r) {
    r = new ProjectRunner(projectId, workflowSessionFor(projectId));
    runners.set(projectId, r);
  }
  return r;
}
