// What runs the prompt cards of one canvas. A card the user wrote (no job yet) is a draft: its
// references are the pictures linked into it, and running it asks the back end for a turn, which
// the back end draws as a card of its own with the turn's status, in the draft's place; the draft
// then leaves the canvas, so one card shows the prompt. Cards of turns can be cancelled
// while they run, retried after a failure and continued when done. The OpenAI-compatible and
// ComfyUI engines keep no job: the back end places their outputs beside the card they ran from.
// A ComfyUI run is recorded by the back end with that card, so every window and a restart find it.
import { linkedComfyEndpoint } from '../common/comfyAddress';
import { Store } from '../common/store';
import { ASSET_CARD_WIDTH, freeSpot, referenceCard, topZ, type DraggedAsset } from '../cards/layout';
import { ulid, uuid } from '../common/ids';
import { parsePayload, str } from '../common/payload';
import { errorKind, errorText } from '../ipc/transport';
import type { Unlisten } from '../ipc/transport';
import type { Asset, CanvasNode, CanvasSnapshot, NewCanvasEdge, NewCanvasNode } from '../ipc/types';
import {
  cancelCodexCreate,
  comfyVideo,
  comfyVideoRuns,
  createImage,
  listGenJobs,
  onChunk,
  onComfyVideoChanged,
  onCreativeChanged,
  openaiGenerateImage,
  type ComfyVideoReply,
} from './api';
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
import { PHASE_TEXT } from './progress';
import { GenerationWatch } from './watch';
import { recentGenSessions } from '../ipc/commands';

export interface RunnerDeps {
  projectId: string;
  snapshot: () => CanvasSnapshot;
  assets: () => Map<string, Asset>;
  /** Reads the canvas again, keeping what the user is doing on it. */
  refresh: () => Promise<void>;
  /** Brings a card into view. */
  reveal: (nodeId: string) => void;
  createCard: (value: NewCanvasNode) => Promise<CanvasNode | null>;
  /** Takes a card off the canvas (hidden while links hold it); false when that was refused. */
  removeCard: (nodeId: string) => Promise<boolean>;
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
const draftKey = (nodeId: string) => `qv.draft.${nodeId}`;

/** The draft a recorded ComfyUI run was asked with, for a window that never had it. */
function comfyDraft(input: ComfyInput): Draft {
  const { endpoint, seconds, ratio, resolution } = input;
  return normalise({
    ...newDraft(input.prompt, 'comfy'),
    media: 'video',
    comfy: { endpoint, seconds, ratio, resolution },
  });
}

const comfyEnded = (status: ComfyVideoReply['status']) => status !== 'queued' && status !== 'running';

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
  private comfyHeard: Promise<Unlisten> | null = null;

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
        (recentGenSessions(30) as Promise<RecentSession[]>).catch(() => []),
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
    this.comfyHeard ??= onComfyVideoChanged((m) => {
      const c = m.payload;
      if (c?.projectId === this.given?.projectId && c.nodeId) this.heardComfy(c.nodeId, c.requestId, c.reply);
    });
    void comfyVideoRuns(this.deps.projectId).then(
      (runs) => {
        if (this.closed) return;
        for (const run of runs) {
          const n = this.deps.snapshot().nodes.find((x) => x.id === run.nodeId);
          if (!n || this.state.get().runs.get(n.id)?.comfyId === run.requestId) continue;
          // A window that never had this card's draft shows the one the run was started from.
          if (!this.state.get().drafts.has(n.id) && !storedDraft(n.id)) this.editDraft(n.id, comfyDraft(run.input));
          this.pollComfy(n, run.requestId, null);
        }
      },
      () => {},
    );
  }

  close(): void {
    this.closed = true;
    this.watch.stop();
    void this.comfyHeard?.then((f) => f()).catch(() => {});
    this.comfyHeard = null;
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

  /** The library's record of a picture on this canvas. */
  assetOf(id: string): Asset | undefined {
    return this.given ? this.deps.assets().get(id) : undefined;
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
    // References with no card (a marked-up picture kept aside) are the draft's own.
    const loose = draft.references.filter((r) => r.nodeId === null);
    const d = normalise({ ...draft, references: [...this.referencesOf(card.id), ...loose] });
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
        // The turn's card takes the place of the draft it was written in.
        return this.startJob(card.id, built.args, isDraft(card) ? card.id : null);
      case 'openai':
        return this.runOpenAi(card, built.args);
      case 'comfy':
        return this.runComfy(card, built.input);
    }
  }

  private startJob(cardId: string | null, args: CreateImageArgs, anchorDraft: string | null = null): Promise<void> {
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
        if (v.phase === 'failed' || v.phase === 'cancelled') refused(new Error(v.error ?? PHASE_TEXT.cancelled));
        else {
          if (cardId) this.setRun(cardId, { phase: 'running', text: null, ...run });
          if (anchorDraft) this.draftTaken(anchorDraft);
          this.pendingReveal = run;
          this.refreshSoon();
          accepted();
        }
      });
      void this.watch.sync().then(() =>
        createImage(anchorDraft ? { ...args, retryAnchorNodeId: anchorDraft } : args).then(
          () => {
            this.watch.dispatch({ type: 'resolved', jobId: args.jobId });
            if (cardId) this.setRun(cardId, { phase: 'done', text: null, ...run });
            this.refreshSoon();
          },
          (e: unknown) => {
            const text = errorText(e);
            const kind = errorKind(e);
            this.watch.dispatch({ type: 'rejected', jobId: args.jobId, text, kind });
            if (cardId) this.setRun(cardId, { phase: kind === 'cancelled' ? 'cancelled' : 'failed', text, ...run });
            this.state.set((s) => ({ ...s, errors: new Map(s.errors).set(turnId(args.jobId, args.turnKey), text) }));
            this.refreshSoon();
          },
        ),
      );
    });
  }

  // The turn's card now shows the draft's prompt where the draft was: the draft goes, and what was
  // typed into it is forgotten once it is gone.
  private draftTaken(nodeId: string): void {
    void this.deps.removeCard(nodeId).then((removed) => {
      if (!removed) return;
      sessionStorage.removeItem(draftKey(nodeId));
      this.state.set((s) => {
        const drafts = new Map(s.drafts);
        drafts.delete(nodeId);
        return { ...s, drafts };
      });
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
    return this.runComfy(turn, built.input);
  }

  // ---- engines without a job: the back end places their outputs beside the card

  /** Reads the canvas again for outputs the back end placed, and tells the library they came. */
  private outputsPlaced(): Promise<void> {
    return this.deps.refresh().then(() => this.deps.assetsAdded());
  }

  private runOpenAi(card: CanvasNode, args: OpenAiArgs): Promise<void> {
    this.setRun(card.id, { phase: 'running', text: null });
    openaiGenerateImage(args, this.deps.projectId, card.id)
      .then(async () => {
        await this.outputsPlaced();
        this.setRun(card.id, { phase: 'done', text: null });
      })
      .catch((e: unknown) => this.setRun(card.id, { phase: 'failed', text: errorText(e) }));
    return Promise.resolve();
  }

  private runComfy(card: CanvasNode, input: ComfyInput): Promise<void> {
    // The back end records the run with its card, which lets any window find it again.
    this.pollComfy(card, uuid(), input);
    return Promise.resolve();
  }

  /**
   * A reply about a card's run, from this window's call or heard from another's: the card shows
   * it, and an end stops the polling and reads the canvas for the placed video once.
   */
  private heardComfy(nodeId: string, requestId: string, r: ComfyVideoReply): boolean {
    const run = this.state.get().runs.get(nodeId);
    if (this.closed || run?.comfyId !== requestId) return false;
    if (!comfyEnded(r.status)) {
      const pr = r.progress;
      const detail = pr && pr.value !== null && pr.max ? `${pr.label} ${pr.value}/${pr.max}` : (pr?.label ?? null);
      this.setRun(nodeId, { phase: 'running', text: detail ?? r.message, comfyId: requestId });
      return true;
    }
    clearTimeout(this.polls.get(nodeId));
    this.polls.delete(nodeId);
    const phase = r.status === 'done' ? 'done' : r.status === 'cancelled' ? 'cancelled' : 'failed';
    this.setRun(nodeId, { phase, text: r.message });
    if (r.status === 'done' && r.asset) void this.outputsPlaced();
    return false;
  }

  private pollComfy(card: CanvasNode, requestId: string, input: ComfyInput | null): void {
    if (input) this.setRun(card.id, { phase: 'starting', text: null, comfyId: requestId });
    else this.setRun(card.id, { phase: 'running', text: null, comfyId: requestId });
    const step = (action: 'start' | 'status') =>
      comfyVideo(
        action,
        this.deps.projectId,
        requestId,
        action === 'start' ? input : null,
        action === 'start' ? card.id : null,
      ).then(
        (r) => {
          if (this.heardComfy(card.id, requestId, r)) {
            clearTimeout(this.polls.get(card.id));
            this.polls.set(
              card.id,
              setTimeout(() => void step('status'), COMFY_POLL_MS),
            );
          }
        },
        (e: unknown) => {
          // A failed status call says nothing of the job, which the back end still records for
          // other windows and a later reload.
          if (this.state.get().runs.get(card.id)?.comfyId === requestId)
            this.setRun(card.id, { phase: 'failed', text: errorText(e) });
        },
      );
    void step(input ? 'start' : 'status');
  }

  cancelComfy(card: CanvasNode): void {
    const run = this.state.get().runs.get(card.id);
    if (!run?.comfyId) return;
    clearTimeout(this.polls.get(card.id));
    this.polls.delete(card.id);
    comfyVideo('cancel', this.deps.projectId, run.comfyId).then(
      (r) => this.setRun(card.id, { phase: r.status === 'done' ? 'done' : 'cancelled', text: r.message }),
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
