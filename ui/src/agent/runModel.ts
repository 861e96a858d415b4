// What the Cloud Agent page reads from a run: its visible artifacts (the same rules the back end
// uses), the ingest fingerprint it compares with the stored checkpoint, whether a run still needs
// polling or an ingest, and the poller that refreshes the live runs.
import type { CloudAgentRun } from '../ipc/types';

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : null;
const text = (v: unknown): v is string => typeof v === 'string';

export const HTML_LAYOUT_SKILL = 'quorvelle-html-layout-render';
export const FINISHED = ['succeeded', 'failed', 'cancelled'];
export const POLL_MS = 2500;

export interface VisibleArtifact {
  id: string;
  role: string;
}

const isVisibleImage = (a: Json | null): a is Json =>
  a !== null && text(a.id) && text(a.role) && a.user_visible !== false && text(a.mime) && a.mime.startsWith('image/');

const seqOf = (e: Json) => (Number.isInteger(e.seq) && (e.seq as number) >= 0 ? (e.seq as number) : 0);

/** The run's visible artifacts, in display order: the latest selecting event, else the render manifest, else the roles. */
export function visibleArtifacts(snapshot: unknown, skillId: string): VisibleArtifact[] {
  const s = obj(snapshot);
  const artifacts = Array.isArray(s?.artifacts) ? (s.artifacts as unknown[]) : null;
  if (s && Array.isArray(s.events)) {
    let chosen: Json | null = null;
    for (const e of (s.events as unknown[]).map(obj)) {
      if (!e || e.type !== 'result.ready' || obj(e.display_payload)?.selectionVersion !== 1) continue;
      if (!chosen || seqOf(e) >= seqOf(chosen)) chosen = e;
    }
    const ids = chosen ? obj(chosen.display_payload)?.visibleArtifactIds : undefined;
    if (chosen && Array.isArray(ids)) {
      const out: VisibleArtifact[] = [];
      for (const id of ids) {
        if (!text(id) || !artifacts) continue;
        const a = artifacts.map(obj).find((x) => x?.id === id) ?? null;
        if (isVisibleImage(a)) out.push({ id, role: a.role as string });
      }
      return out;
    }
  }
  const outputs = obj(s?.renderManifest)?.outputs;
  if (Array.isArray(outputs) || skillId === HTML_LAYOUT_SKILL) {
    const roles = new Map<string, string>();
    for (const a of (artifacts ?? []).map(obj)) if (isVisibleImage(a)) roles.set(a.id as string, a.role as string);
    const out: VisibleArtifact[] = [];
    for (const o of (Array.isArray(outputs) ? outputs : []).map(obj))
      if (o && text(o.artifactId) && text(o.role) && roles.get(o.artifactId) === o.role)
        out.push({ id: o.artifactId, role: o.role });
    return out;
  }
  const out: VisibleArtifact[] = [];
  for (const a of (artifacts ?? []).map(obj))
    if (isVisibleImage(a) && ['stage_result', 'final_result', 'control_reference'].includes(a.role as string))
      out.push({ id: a.id as string, role: a.role as string });
  return out;
}

/** run id + ":" + the sorted, distinct "artifact id:sha256" of every visible artifact; null when one lacks its hash. */
export function ingestFingerprint(run: Pick<CloudAgentRun, 'runId' | 'snapshot' | 'skillId'>): string | null {
  const s = obj(run.snapshot);
  if (!s || !Array.isArray(s.artifacts)) return null;
  const visible = visibleArtifacts(s, run.skillId);
  if (visible.length === 0) return null;
  const parts: string[] = [];
  for (const v of visible) {
    const a = (s.artifacts as unknown[]).map(obj).find((x) => x?.id === v.id);
    if (!a || !text(a.sha256) || a.sha256 === '') return null;
    parts.push(`${v.id}:${a.sha256}`);
  }
  const sorted = [...new Set(parts)].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  return `${run.runId}:${sorted.join('|')}`;
}

const feedbackOf = (run: CloudAgentRun) =>
  run.feedbackAction ?? (obj(obj(run.snapshot)?.run)?.result_feedback_action as string | undefined) ?? null;

/**
 * An accepted success placed on a canvas thread whose ingest checkpoint is missing or names
 * another fingerprint than the one the page computes: its artifacts must be brought in.
 */
export function needsIngest(run: CloudAgentRun): boolean {
  if (run.status !== 'succeeded' || feedbackOf(run) !== 'accept' || !run.projectId || !run.threadId) return false;
  const checkpoint = obj(obj(run.snapshot)?._quorvelleAgentIngestV1);
  const fingerprint = ingestFingerprint(run);
  return !checkpoint || !text(checkpoint.fingerprint) || checkpoint.fingerprint !== fingerprint;
}

export const isLive = (run: Pick<CloudAgentRun, 'status'>) => !FINISHED.includes(run.status);

/**
 * Refreshes every live run no more often than once per `interval`, with at most one call in flight
 * per run; a failed call is reported and tried again at the next turn.
 */
export class RunPoller {
  private inFlight = new Set<string>();
  private last = new Map<string, number>();

  constructor(
    private readonly get: (runId: string) => Promise<CloudAgentRun>,
    private readonly onRun: (run: CloudAgentRun) => void,
    private readonly onError: (runId: string, e: unknown) => void,
    private readonly interval = POLL_MS,
  ) {}

  /** One turn of the clock at `now` over the runs the page shows. */
  tick(runs: readonly CloudAgentRun[], now: number): Promise<void>[] {
    const calls: Promise<void>[] = [];
    for (const run of runs) {
      if (!isLive(run) || this.inFlight.has(run.runId)) continue;
      const at = this.last.get(run.runId);
      if (at !== undefined && now - at < this.interval) continue;
      this.last.set(run.runId, now);
      this.inFlight.add(run.runId);
      calls.push(
        this.get(run.runId)
          .then(this.onRun, (e: unknown) => this.onError(run.runId, e))
          .finally(() => this.inFlight.delete(run.runId)),
      );
    }
    return calls;
  }
}
