// What runs the prompt cards of one canvas. A card the user wrote (no job yet) is a draft: its
// references are the pictures linked into it, and running it asks the back end for a turn, which
// the back end draws as a card of its own with the turn's status. Cards of turns can be cancelled
// while they run, retried after a failure and continued when done. The OpenAI-compatible and
// ComfyUI engines keep no job: their outputs are placed beside the card here. A ComfyUI run is
// found again by its request id, kept in local storage so that every window and a restart see it.
import { linkedComfyEndpoint } from '../common/comfyAddress';
import { Store } from '../common/store';
import { assetCardHeight, ASSET_CARD_WIDTH, freeSpot, referenceCard, topZ, type DraggedAsset } from '../cards/layout';
import { ulid, uuid } from '../common/ids';
import { parsePayload, str } from '../common/payload';
import { invoke } from '../ipc/client';
import { errorText } from '../ipc/transport';
import type { Asset, CanvasNode, CanvasSnapshot, NewCanvasEdge, NewCanvasNode } from '../ipc/types';
import {
  cancelCodexCreate,
  comfyVideo,
  createImage,
  getAssets,
  listGenJobs,
  onChunk,
  onCreativeChanged,
  openaiGenerateImage,
} from './api';
import { CANCELLED_TEXT } from './progress';
import {
  buildRequest,
  engineForProvider,
  newDraft,
  normalise,
  type ComfyInput,
  type Continuation,
  type CreateImageArgs,
  type Draft,
  type OpenAiArgs,
  type Reference,
} from './requestBuilder';
import { GenerationWatch } from './watch';

export interface RunnerDeps {
  projectId: string;
  snapshot: () => CanvasSnapshot;
  assets: () => Map<string, Asset>;
  /** Reads the canvas again, keeping what the user is doing on it. */
  refresh: () => Promise<void>;
  /** Brings a card into view. */
  reveal: (nodeId: string) => void;
  createCard: (value: NewCanvasNode) => Promise<CanvasNode | null>;
  addEdge: (value: NewCanvasEdge) => Promise<boolean>;
  removeEdge: (edgeId: string) => Promise<void>;
  selectedIds: () => string[];
  assetsAdded: () => void;
}

/** The latest run started from one card, as that card shows it. */
export interface CardRun {
  phase: 'starting' | 'running' | 'done' | 'failed' | 'cancelled';
  text: string | null;
  jobId?: string;
  turnKey?: string;
  comfyId?: string;
}

export interface RunnerState {
  drafts: ReadonlyMap<string, Draft>;
  runs: ReadonlyMap<string, CardRun>;
  /** Failure texts of finished turns, by job id and turn key, from the recent sessions. */
  errors: ReadonlyMap<string, string>;
}

interface RecentSession {
  id: string;
  status: string;
  error: string | null;
  turn_key: string | null;
  media: string;
  video_options: { kind?: string; model_version?: string; duration?: number; video_resolution?: string } | null;
}

const turnId = (jobId: string, turnKey: string) => `${jobId}\n${turnKey}`;
const COMFY_POLL_MS = 2000;
const REFRESH_DELAY_MS = 120;
const comfyKey = (nodeId: string) => `qv.comfy.${nodeId}`;
const draftKey = (nodeId: string) => `qv.draft.${nodeId}`;

/** A ComfyUI run under way: its request id, and the draft it ran so another window shows the same card. */
interface ComfyRecord {
  requestId: string;
  draft: Draft | null;
}

function keptComfyRun(nodeId: string): ComfyRecord | null {
  try {
    const v = JSON.parse(localStorage.getItem(comfyKey(nodeId)) ?? 'null') as {
      requestId?: unknown;
      draft?: Partial<Draft> | null;
    } | null;
    if (typeof v?.requestId !== 'string') return null;
    return { requestId: v.requestId, draft: v.draft ? normalise({ ...newDraft(), ...v.draft }) : null };
  } catch {
    return null;
  }
}

function storedDraft(nodeId: string): Draft | null {
  try {
    const text = sessionStorage.getItem(draftKey(nodeId));
    return text ? normalise({ ...newDraft(), ...(JSON.parse(text) as Partial<Draft>) }) : null;
  } catch {
    return null;
  }
}

/** A draft made here runs on the ComfyUI last found ready in the settings, when there is one. */
function onLinkedComfy(d: Draft): Draft {
  const linked = linkedComfyEndpoint();
  return linked ? { ...d, comfy: { ...d.comfy, endpoint: linked } } : d;
}

export function readPrompt(node: CanvasNode) {
  const p = parsePayload(node.payloadJson);
  return {
    text: str(p?.text) ?? '',
    provider: str(p?.provider),
    jobId: str(p?.job_id),
    turnKey: str(p?.turn_key),
    status: str(p?.status),
    ratio: str(p?.ratio),
    sessionId: str(p?.provider_session_id),
  };
}

/** A card the user wrote and has not run: no job and no status written by a turn. */
export const isDraft = (node: CanvasNode): boolean => {
  const p = readPrompt(node);
  return node.kind === 'prompt' && p.jobId === null && p.status === null;
};

export type CardDialog = { kind: 'options' | 'continue'; nodeId: string } | null;

export class PromptRunner {
  readonly state = new Store<RunnerState>({ drafts: new Map(), runs: new Map(), errors: new Map() });
  /** Grows whenever the canvas records change: cards read their links again. */
  readonly canvas = new Store(0);
  readonly dialog = new Store<CardDialog>(null);
  readonly watch: GenerationWatch;
  private requests = new Map<string, CreateImageArgs>();
  private recent = new Map<string, RecentSession>();
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private polls = new Map<string, ReturnType<typeof setTimeout>>();
  private closed = false;
  private pendingReveal: { jobId: string; turnKey: string } | null = null;

  // Set by the canvas after each render; cards read through it only once it is there.
  private given: RunnerDeps | null = null;

  constructor() {
    this.watch = new GenerationWatch({
      onChunk,
      onCreativeChanged,
      onCanvasChanged: (projectId) => projectId === this.given?.projectId && this.refreshSoon(),
    });
  }

  setDeps(deps: RunnerDeps): void {
    this.given = deps;
  }

  private get deps(): RunnerDeps {
    if (!this.given) throw new Error('prompt runner used before its canvas was set');
    return this.given;
  }

  canvasChanged(): void {
    this.canvas.set((v) => v + 1);
  }

  openDialog(d: CardDialog): void {
    this.dialog.set(d);
  }

  /** Whether the back end drew a card for that turn (it then shows the turn's own state). */
  hasTurnCard(run: CardRun): boolean {
    if (!run.jobId || !this.given) return false;
    return this.deps.snapshot().nodes.some((n) => {
      const p = n.kind === 'prompt' ? readPrompt(n) : null;
      return p !== null && p.jobId === run.jobId && p.turnKey === run.turnKey;
    });
  }

  /** A library picture dropped on a card: a reference card beside it, linked into it. */
  async dropAsset(card: CanvasNode, a: DraggedAsset): Promise<void> {
    const nodes = this.deps.snapshot().nodes;
    const value = referenceCard(
      uuid(),
      this.deps.projectId,
      a,
      { x: card.x - ASSET_CARD_WIDTH - 48, y: card.y },
      topZ(nodes) + 1,
    );
    const made = await this.deps.createCard({ ...value, ...freeSpot(value, nodes) });
    if (made) await this.link(card, [made.id]);
  }

  /** Starts hearing the canvas's jobs and picks up the ones still running (after a reload too). */
  open(): void {
    this.closed = false;
    void this.watch.start().then(async () => {
      const [jobs, recent] = await Promise.all([
        listGenJobs().catch(() => []),
        invoke<RecentSession[]>('recent_gen_sessions', { limit: 30 }).catch(() => []),
      ]);
      if (this.closed) return;
      this.watch.dispatch({ type: 'listed', entries: jobs });
      const errors = new Map<string, string>();
      for (const r of recent) {
        this.recent.set(r.id, r);
        if ((r.status === 'failed' || r.status === 'cancelled') && r.turn_key)
          errors.set(turnId(r.id, r.turn_key), r.error ?? '生成失败');
      }
      this.state.set((s) => ({ ...s, errors }));
      this.refreshSoon();
    });
    for (const n of this.deps.snapshot().nodes) {
      const kept = keptComfyRun(n.id);
      if (!kept) continue;
      // A window that never had this card's draft shows the one the run was started from.
      if (kept.draft && !this.state.get().drafts.has(n.id) && !storedDraft(n.id)) this.editDraft(n.id, kept.draft);
      this.pollComfy(n, kept.requestId, null);
    }
  }

  close(): void {
    this.closed = true;
    this.watch.stop();
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    for (const t of this.polls.values()) clearTimeout(t);
  }

  private refreshSoon(): void {
    if (this.refreshTimer || this.closed) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.deps.refresh().then(() => this.revealPending());
    }, REFRESH_DELAY_MS);
  }

  // The card of a turn this page started is brought into view once the back end drew it.
  private revealPending(): void {
    const want = this.pendingReveal;
    if (!want || !this.given) return;
    const card = this.deps.snapshot().nodes.find((n) => {
      const p = n.kind === 'prompt' ? readPrompt(n) : null;
      return p !== null && p.jobId === want.jobId && p.turnKey === want.turnKey;
    });
    if (!card) return;
    this.pendingReveal = null;
    this.deps.reveal(card.id);
  }

  // ---- drafts

  draftOf(node: CanvasNode): Draft {
    const kept = this.state.get().drafts.get(node.id) ?? storedDraft(node.id);
    if (kept) return kept;
    const p = readPrompt(node);
    return onLinkedComfy({
      ...newDraft(p.text, p.provider ? engineForProvider(p.provider).id : 'codex'),
      ratio: p.ratio ?? '',
    });
  }

  editDraft(nodeId: string, next: Draft): void {
    const before = this.state.get().drafts.get(nodeId) ?? storedDraft(nodeId);
    // The address of a draft not yet on ComfyUI was never shown, so it is no choice of the user's.
    const d = before && before.engine !== 'comfy' && next.engine === 'comfy' ? onLinkedComfy(next) : next;
    this.state.set((s) => ({ ...s, drafts: new Map(s.drafts).set(nodeId, d) }));
    // The stored card keeps the text it was made with; what was typed since survives a reload.
    sessionStorage.setItem(draftKey(nodeId), JSON.stringify(d));
  }

  private setRun(nodeId: string, run: CardRun | null): void {
    this.state.set((s) => {
      const runs = new Map(s.runs);
      if (run) runs.set(nodeId, run);
      else runs.delete(nodeId);
      return { ...s, runs };
    });
  }

  /** The pictures linked into a card, in link order, as the library stores them. */
  referencesOf(nodeId: string): (Reference & { edgeId: string })[] {
    if (!this.given) return [];
    const s = this.deps.snapshot();
    const assets = this.deps.assets();
    const byId = new Map(s.nodes.map((n) => [n.id, n]));
    return s.edges
      .filter((e) => e.toNodeId === nodeId && e.kind === 'input')
      .sort((a, b) => a.ordinal - b.ordinal || a.createdAt - b.createdAt)
      .flatMap((e) => {
        const from = byId.get(e.fromNodeId);
        const a = from?.assetId ? assets.get(from.assetId) : undefined;
        if (!from || from.hiddenAt !== null || !a?.store_path) return [];
        return [
          {
            edgeId: e.id,
            path: a.store_path,
            nodeId: from.id,
            assetId: a.id,
            name: a.name,
            width: a.width,
            height: a.height,
            duration: a.duration,
            size: a.size,
          },
        ];
      });
  }

  /** Links pictures into a card as references (the canvas cards given, in order). */
  async link(card: CanvasNode, fromIds: string[]): Promise<void> {
    if (!card.threadId) return;
    let ordinal = this.referencesOf(card.id).length;
    const taken = new Set(this.referencesOf(card.id).map((r) => r.nodeId));
    for (const id of fromIds) {
      if (taken.has(id)) continue;
      const ok = await this.deps.addEdge({
        id: uuid(),
        projectId: this.deps.projectId,
        threadId: card.threadId,
        fromNodeId: id,
        toNodeId: card.id,
        kind: 'input',
        ordinal: ordinal++,
      });
      if (!ok) return;
    }
  }

  private picked: string[] = [];

  /** Keeps the canvas selection as it is before a press on a card's button changes it. */
  rememberSelection(): void {
    this.picked = this.deps.selectedIds();
  }

  /** Links the asset cards that were selected on the canvas into the card. */
  linkSelected(card: CanvasNode): Promise<void> {
    const s = this.deps.snapshot();
    const ids = this.picked.filter(
      (id) => id !== card.id && s.nodes.some((n) => n.id === id && n.kind === 'asset' && n.assetId),
    );
    return this.link(card, ids);
  }

  unlink(edgeId: string): Promise<void> {
    return this.deps.removeEdge(edgeId);
  }

  // ---- running

  /** Runs a draft card. Resolves once the back end took the turn; rejects with a refusal's text. */
  run(card: CanvasNode, draft = this.draftOf(card), from: Continuation | null = null): Promise<void> {
    const d = normalise({ ...draft, references: this.referencesOf(card.id) });
    const built = buildRequest(
      d,
      { projectId: this.deps.projectId, threadId: card.threadId, jobId: uuid(), turnKey: ulid() },
      from,
    );
    switch (built.kind) {
      case 'refused':
        this.setRun(card.id, { phase: 'failed', text: built.text });
        return Promise.reject(new Error(built.text));
      case 'job':
        return this.startJob(card.id, built.args);
      case 'openai':
        return this.runOpenAi(card, built.args);
      case 'comfy':
        return this.runComfy(card, built.input, d);
    }
  }

  private startJob(cardId: string | null, args: CreateImageArgs): Promise<void> {
    this.requests.set(args.turnKey, args);
    const run = { jobId: args.jobId, turnKey: args.turnKey };
    if (cardId) this.setRun(cardId, { phase: 'starting', text: null, ...run });
    this.watch.dispatch({
      type: 'submitted',
      jobId: args.jobId,
      turnKey: args.turnKey,
      projectId: args.projectId,
      threadId: args.threadId,
      provider: args.provider,
      media: args.media,
    });
    return new Promise((accepted, refused) => {
      let settled = false;
      const off = this.watch.jobs.subscribe(() => {
        const v = this.watch.jobs.get().get(args.jobId);
        if (settled || !v || v.turnKey !== args.turnKey || v.phase === 'starting') return;
        // Taken once its card exists (the back end said "started"), or ended some other way.
        settled = true;
        off();
        if (v.phase === 'failed' || v.phase === 'cancelled') refused(new Error(v.error ?? CANCELLED_TEXT));
        else {
          if (cardId) this.setRun(cardId, { phase: 'running', text: null, ...run });
          this.pendingReveal = run;
          this.refreshSoon();
          accepted();
        }
      });
      void this.watch.sync().then(() =>
        createImage(args).then(
          () => {
            this.watch.dispatch({ type: 'resolved', jobId: args.jobId });
            if (cardId) this.setRun(cardId, { phase: 'done', text: null, ...run });
            this.refreshSoon();
          },
          (e: unknown) => {
            const text = errorText(e);
            this.watch.dispatch({ type: 'rejected', jobId: args.jobId, text });
            if (cardId) this.setRun(cardId, { phase: text === CANCELLED_TEXT ? 'cancelled' : 'failed', text, ...run });
            this.state.set((s) => ({ ...s, errors: new Map(s.errors).set(turnId(args.jobId, args.turnKey), text) }));
            this.refreshSoon();
          },
        ),
      );
    });
  }

  cancel(jobId: string): Promise<null> {
    return cancelCodexCreate(jobId);
  }

  /** Runs a failed or cancelled turn again, as it was asked, under a new turn key. */
  retry(turn: CanvasNode): Promise<void> {
    const p = readPrompt(turn);
    if (!p.jobId) return Promise.resolve();
    const before = p.turnKey ? this.requests.get(p.turnKey) : undefined;
    if (before) return this.startJob(null, { ...before, turnKey: ulid() });
    // After a reload: the card, its linked pictures and the recorded job say what was asked.
    const recent = this.recent.get(p.jobId);
    const v = recent?.video_options;
    const base = newDraft(p.text, engineForProvider(p.provider).id);
    const d: Draft = {
      ...base,
      media: recent?.media === 'video' ? 'video' : 'image',
      ratio: p.ratio ?? '',
      video: v
        ? {
            kind: (v.kind as Draft['video']['kind']) ?? base.video.kind,
            model: v.model_version ?? base.video.model,
            duration: v.duration ?? base.video.duration,
            resolution: v.video_resolution ?? base.video.resolution,
          }
        : base.video,
      references: this.referencesOf(turn.id),
    };
    const built = buildRequest(d, {
      projectId: this.deps.projectId,
      threadId: turn.threadId,
      jobId: p.jobId,
      turnKey: ulid(),
    });
    if (built.kind !== 'job') return Promise.reject(new Error(built.kind === 'refused' ? built.text : '无法重试'));
    return this.startJob(null, built.args);
  }

  /** Continues a finished turn: its session, growing from its first output card. */
  continueFrom(turn: CanvasNode, draft: Draft): Promise<void> {
    const p = readPrompt(turn);
    const s = this.deps.snapshot();
    const out = s.edges
      .filter((e) => e.fromNodeId === turn.id && e.kind === 'produced')
      .sort((a, b) => a.ordinal - b.ordinal)
      .map((e) => s.nodes.find((n) => n.id === e.toNodeId && n.hiddenAt === null))
      .find((n) => n?.assetId);
    const asset = out?.assetId ? this.deps.assets().get(out.assetId) : undefined;
    const from: Continuation | null = p.jobId
      ? {
          jobId: p.jobId,
          sessionId: p.sessionId,
          parentNodeId: out?.id ?? null,
          parentAssetPath: out ? (asset?.store_path ?? null) : null,
          relation: out ? 'continued' : null,
        }
      : null;
    const d = normalise({ ...draft, references: [] });
    const built = buildRequest(
      d,
      { projectId: this.deps.projectId, threadId: turn.threadId, jobId: p.jobId ?? uuid(), turnKey: ulid() },
      from,
    );
    if (built.kind === 'refused') return Promise.reject(new Error(built.text));
    if (built.kind === 'job') return this.startJob(null, built.args);
    if (built.kind === 'openai') return this.runOpenAi(turn, built.args);
    return this.runComfy(turn, built.input, null);
  }

  // ---- engines without a job: the outputs are placed here

  /**
   * Places outputs beside their card. With a run's key the cards and links get ids of their own
   * from it, and the canvas is read again first: another window following the same run may have
   * placed them already, and a create both windows send at once is taken once.
   */
  private async place(source: CanvasNode, assets: Asset[], runKey: string | null = null): Promise<void> {
    if (runKey) await this.deps.refresh();
    for (const [i, a] of assets.entries()) {
      const { nodes, edges } = this.deps.snapshot();
      const cardId = runKey ? `${runKey}-out-${i}` : uuid();
      const edgeId = runKey ? `${runKey}-produced-${i}` : uuid();
      const placed = nodes.find((n) => n.id === cardId);
      if (placed) {
        if (!edges.some((e) => e.id === edgeId)) await this.produced(source, placed, edgeId, i);
        continue;
      }
      const want = {
        x: source.x + source.width + 72 + (ASSET_CARD_WIDTH + 28) * i,
        y: source.y,
        width: ASSET_CARD_WIDTH,
        height: assetCardHeight(a.width, a.height),
      };
      const card = await this.deps.createCard({
        id: cardId,
        projectId: this.deps.projectId,
        threadId: source.threadId,
        kind: 'asset',
        assetId: a.id,
        role: 'output',
        payloadJson: JSON.stringify({
          schema_version: 1,
          snapshot: { name: a.name, width: a.width, height: a.height },
          execution: null,
        }),
        ...want,
        ...freeSpot(want, nodes),
        zIndex: topZ(nodes) + 1,
        positionLocked: false,
      });
      if (card) await this.produced(source, card, edgeId, i);
    }
    this.deps.assetsAdded();
  }

  private async produced(source: CanvasNode, card: CanvasNode, id: string, ordinal: number): Promise<void> {
    if (!source.threadId) return;
    await this.deps.addEdge({
      id,
      projectId: this.deps.projectId,
      threadId: source.threadId,
      fromNodeId: source.id,
      toNodeId: card.id,
      kind: 'produced',
      ordinal,
    });
  }

  private runOpenAi(card: CanvasNode, args: OpenAiArgs): Promise<void> {
    this.setRun(card.id, { phase: 'running', text: null });
    openaiGenerateImage(args)
      .then(async (ids) => {
        const list = ids.length > 0 ? await getAssets(ids) : [];
        const byId = new Map(list.map((a) => [a.id, a]));
        await this.place(
          card,
          ids.map((id) => byId.get(id)).filter((a): a is Asset => a !== undefined),
        );
        this.setRun(card.id, { phase: 'done', text: null });
      })
      .catch((e: unknown) => this.setRun(card.id, { phase: 'failed', text: errorText(e) }));
    return Promise.resolve();
  }

  private async runComfy(card: CanvasNode, input: ComfyInput, draft: Draft | null): Promise<void> {
    const requestId = uuid();
    this.setRun(card.id, { phase: 'starting', text: null, comfyId: requestId });
    // The id is what lets the card find its job again after a reload, in any window.
    const kept: ComfyRecord = { requestId, draft: draft && { ...draft, references: [] } };
    localStorage.setItem(comfyKey(card.id), JSON.stringify(kept));
    this.pollComfy(card, requestId, input);
    return Promise.resolve();
  }

  private pollComfy(card: CanvasNode, requestId: string, input: ComfyInput | null): void {
    const step = (action: 'start' | 'status') =>
      comfyVideo(action, this.deps.projectId, requestId, action === 'start' ? input : null).then(
        async (r) => {
          if (this.closed) return;
          if (r.status === 'queued' || r.status === 'running') {
            const pr = r.progress;
            const detail =
              pr && pr.value !== null && pr.max ? `${pr.label} ${pr.value}/${pr.max}` : (pr?.label ?? null);
            this.setRun(card.id, { phase: 'running', text: detail ?? r.message, comfyId: requestId });
            this.polls.set(
              card.id,
              setTimeout(() => void step('status'), COMFY_POLL_MS),
            );
            return;
          }
          localStorage.removeItem(comfyKey(card.id));
          this.polls.delete(card.id);
          if (r.status === 'done' && r.asset) await this.place(card, [r.asset], requestId);
          const phase = r.status === 'done' ? 'done' : r.status === 'cancelled' ? 'cancelled' : 'failed';
          this.setRun(card.id, { phase, text: r.message });
        },
        (e: unknown) => {
          // A refused start left no job; a failed status call says nothing of the job, which other
          // windows and a later reload may still follow.
          if (action === 'start') localStorage.removeItem(comfyKey(card.id));
          this.setRun(card.id, { phase: 'failed', text: errorText(e) });
        },
      );
    void step(input ? 'start' : 'status');
  }

  cancelComfy(card: CanvasNode): void {
    const run = this.state.get().runs.get(card.id);
    if (!run?.comfyId) return;
    clearTimeout(this.polls.get(card.id));
    comfyVideo('cancel', this.deps.projectId, run.comfyId).then(
      (r) => {
        localStorage.removeItem(comfyKey(card.id));
        this.setRun(card.id, { phase: r.status === 'done' ? 'done' : 'cancelled', text: r.message });
      },
      (e: unknown) => this.setRun(card.id, { ...run, text: errorText(e) }),
    );
  }

  /** A turn card's failure text: what this page saw, else what the job list recorded. */
  failureOf(jobId: string, turnKey: string | null): string | null {
    const live = this.watch.jobs.get().get(jobId);
    if (live?.error && (!turnKey || live.turnKey === turnKey)) return live.error;
    return turnKey ? (this.state.get().errors.get(turnId(jobId, turnKey)) ?? null) : null;
  }

  /** The live view of a turn card's job, when it is about that turn. */
  liveOf(jobId: string | null, turnKey: string | null) {
    if (!jobId) return undefined;
    const v = this.watch.jobs.get().get(jobId);
    return v && (!turnKey || !v.turnKey || v.turnKey === turnKey) ? v : undefined;
  }
}
