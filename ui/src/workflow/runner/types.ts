// What the workflow runner keeps in the document for each run and step, and what a card kind's
// driver must provide so the runner can start it, pick it up again after a reload, and stop it.
import type { WorkflowDoc } from '../workflowDoc';

export type WorkflowNode = Record<string, unknown>;

export type RunStatus = 'running' | 'waiting' | 'stopped' | 'done' | 'failed';
export const isActiveStatus = (s: unknown): boolean => s === 'running' || s === 'waiting';

/** One card's step inside a run. Only `pending` steps may be (re)started from scratch. */
export type StepStatus = 'pending' | 'starting' | 'running' | 'done' | 'failed' | 'cancelled' | 'waiting';

// ---- outputs, keyed by output port on the card

export interface TextOutput {
  type: 'text';
  text: string;
  assetIds?: string[];
}
export interface ImageOutput {
  type: 'image';
  assetIds?: string[];
  nodeIds?: string[];
}
export interface SessionOutput {
  type: 'session';
  nodeIds: string[];
}
export interface ProfileOutput {
  type: 'visual-profile';
  profileId: string;
  version: number;
}
export type WorkflowOutput = TextOutput | ImageOutput | SessionOutput | ProfileOutput;
export type Outputs = Record<string, WorkflowOutput>;

// ---- what is saved per step

/**
 * Whatever identifies the outside work of a step, saved before its command is sent, so that a
 * reloaded window can look the work up instead of sending it twice. A driver may add its own keys.
 */
export interface StepHandle {
  jobId?: string;
  turnKey?: string;
  requestId?: string;
  comfyPromptId?: string;
  layerKey?: string;
  describeJobIds?: string[];
  [key: string]: unknown;
}

export interface StepRecord {
  status: StepStatus;
  /** Milliseconds since the epoch when the step was (last) started. */
  startedAt?: number;
  handle?: StepHandle;
  /** The failure text shown on the card. */
  error?: string;
  /** Why a waiting step waits, for the card. */
  reason?: string;
}

export interface LoopItem {
  text: string;
  assetIds: string[];
}

export interface LoopState {
  nodeId: string;
  bodyIds: string[];
  index: number;
  startIndex?: number;
  completed: { outputs: Record<string, Outputs>; steps: Record<string, StepRecord> }[];
  items?: LoopItem[];
}

export interface WorkflowRun {
  id: string;
  threadId: string;
  status: RunStatus;
  order: string[];
  steps: Record<string, StepRecord>;
  lockedNodeIds: string[];
  writeNodeIds: string[];
  triggerQueue?: string[];
  loop?: LoopState;
  /** The window that drives the run; others only watch it. */
  driverWindow?: string;
  /** The first failure or why a trigger stopped, for the panel. */
  error?: string;
  notice?: string;
  createdAt?: number;
}

// ---- what a card is given

export interface ImageInput {
  assetId?: string;
  /** The canvas node the picture is on, when it came from one. */
  nodeId?: string;
}

/** A card's inputs, gathered from upstream outputs, the loop item, note cells, assets and groups. */
export interface CardInputs {
  /** Text pieces in port order; a driver joins them as its card needs. */
  texts: string[];
  images: ImageInput[];
  /** Images by port for cards with several image ports ("first-frame", "last-frame"). */
  imagesByPort: Record<string, ImageInput[]>;
  profile: { profileId: string; version: number } | null;
  /** The loop item, inside a loop body. */
  iteration: LoopItem | null;
}

export interface StepContext {
  projectId: string;
  run: { id: string; threadId: string };
  node: WorkflowNode;
  inputs: CardInputs;
  /** Agent cards inside a loop body keep no session between items. */
  isolatedSession: boolean;
  /**
   * Saves the handle into the step (and `nodePatch` into the card, e.g. `sessionNodeIds`) and
   * resolves once the document holding it is stored. Await it before sending the command.
   */
  saveHandle(handle: StepHandle, nodePatch?: Partial<WorkflowNode>): Promise<void>;
  /** Live progress text on the card; never saved. */
  progress(text: string): void;
  /** Aborted when the run is stopped or the window stops driving it: stop polling, report nothing. */
  signal: AbortSignal;
  /** The workflow document as this window has it now. */
  doc(): WorkflowDoc;
}

/** How a step ended (or paused). */
export type StepOutcome =
  | {
      status: 'done';
      outputs: Outputs;
      /** Canvas nodes made by this step; the runner drops those the card's own inputs refer to. */
      resultNodeIds?: string[];
    }
  | { status: 'failed'; error: string }
  | { status: 'waiting'; reason: string };

export interface CardDriver {
  /** Whether this driver runs the card. */
  accepts(node: WorkflowNode): boolean;
  /** Starts the step with fresh handles: save them with `ctx.saveHandle` before sending. */
  start(ctx: StepContext): Promise<StepOutcome>;
  /**
   * Picks up a step that was starting or running when the window went away, by its saved
   * handle; it must never send the work a second time. Without a handle the work was not sent.
   */
  resume(ctx: StepContext, handle: StepHandle): Promise<StepOutcome>;
  /** Asks the outside work to stop; best effort (kinds without a cancel resolve at once). */
  cancel(ctx: { projectId: string; node: WorkflowNode }, handle: StepHandle): Promise<void>;
}
