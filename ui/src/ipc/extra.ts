// Page types the back end's rows do not describe yet, hand-written and re-exported by types.ts:
// closed sets of texts the back end keeps as plain strings, records it writes by hand (project
// summaries and deletion reports, event payloads built member by member) and the updater
// plug-in's records.

// ---- Library
export type FolderKind = 'folder' | 'smart' | 'collection';
export type DeleteMode = 'keep' | 'move_out' | 'delete';
export interface ColorRebuildProgress {
  done: number;
  total: number;
  ended?: boolean;
}

// ---- The updater plug-in's records
export interface UpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

// ---- Projects: their summaries are written by hand for speed
export type ProjectKind = 'user' | 'blank' | 'builtin';
export interface ProjectSummary {
  id: string;
  name: string;
  workspace_path: string;
  created_at: number;
  asset_count: number;
  /** A ProjectKind; other texts are shown as they are. */
  kind: string;
  title_source: string;
  updated_at: number;
  last_opened_at: number;
  archived_at: number | null;
}
export interface ProjectImportResult {
  project: ProjectSummary;
  imported_count: number;
  member_count: number;
}
export interface ProjectDeleteImpact {
  physical: {
    exclusive_asset_count: number;
    exclusive_file_count: number;
    preserved_shared_count: number;
    preserved_unsafe_count: number;
    confirmation: string;
  };
  project_asset_count: number;
  thread_count: number;
  node_count: number;
  running_generation_count: number;
  running_agent_count: number;
}
export type ProjectDeleteMode = 'keep' | 'delete_exclusive';
export interface ProjectDeletionOutcome {
  cleanup_pending: string[];
  removed_members: number;
  deleted_assets: number;
  preserved_shared: number;
  moved_assets: number;
  failed_moves: string[];
}

// ---- Event payloads built member by member
/** One "codex://chunk" payload, tagged by `kind`. */
export type GenChunk = { job_id: string } & (
  | {
      kind: 'started';
      applied_prompt?: string;
      media?: string;
      ratio?: string | null;
      references?: string[];
      reference_node_ids?: (string | null)[];
    }
  | { kind: 'delta'; text: string }
  | { kind: 'submit'; submit_id: string }
  | { kind: 'done'; elapsed_ms: number; images?: string[]; provider: string; session_id?: string | null; text: string }
  | { kind: 'error'; message: string }
  | {
      kind: 'recover_started';
      media?: string;
      project_id?: string | null;
      prompt?: string;
      provider?: string;
      ratio?: string | null;
      submit_id?: string | null;
      thread_id?: string | null;
      turn_key?: string | null;
      creative_session_id?: string | null;
    }
  | { kind: 'recover_polling'; message?: string }
);
/** "codex://setup-progress" (percent only from the install) and "dreamina://setup-progress". */
export interface SetupProgress {
  stage: 'login' | 'install';
  line: string;
  percent?: number | null;
}

// ---- Video replication: records kept as the pages and the cloud jobs left them
export type ReplicationSourceMethod = 'douyin' | 'local' | 'library';

/** A cloud job of a case (analysis, rewrite) or a generation, with what it has brought. */
export interface ReplicationJob {
  id: string;
  state: string;
  message?: string;
  error?: string;
  analysis?: string;
  rewrittenText?: string;
  createdAt?: string;
  operation?: string;
  caseId?: string | null;
  generationJobId?: string;
  generationTurnKey?: string;
  outputAssetId?: string | null;
  outputPath?: string | null;
}

/** One item of the case list: the case as stored plus what the listing found for it. */
export interface ReplicationCase {
  id: string;
  kind: 'case';
  projectId: string;
  title?: string | null;
  step?: number;
  sourceMethod?: ReplicationSourceMethod;
  shareText?: string;
  analysisText?: string;
  persona?: string;
  rules?: string;
  referenceId?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
  appliedAnalysisId?: string;
  appliedRewriteId?: string;
  rewriteDirection?: string;
  rewrittenText?: string;
  reference?: { id: string; name?: string } | null;
  mediaPath?: string;
  analysisJob?: ReplicationJob;
  rewriteJob?: ReplicationJob;
  acquisition?: DouyinAcquisition;
  [key: string]: unknown;
}

/** A Douyin acquisition of a case's reference video. */
export interface DouyinAcquisition {
  id: string;
  kind: 'douyin';
  caseId?: string | null;
  state: string;
  message?: string;
  createdAt?: string;
  reference?: { id: string; name?: string } | null;
}

export interface ReplicationProduct {
  id: string;
  name: string;
  description: string;
  [key: string]: unknown;
}

export interface ReplicationPreferences {
  persona: string;
  rules: string;
  products: ReplicationProduct[];
  [key: string]: unknown;
}
/** The preferences as stored: before the first save there are no products, persona or rules. */
export interface StoredReplicationPreferences {
  persona?: string;
  rules?: string;
  products: ReplicationProduct[];
  [key: string]: unknown;
}
/** A reference video copied into the replication folder. */
export interface ReplicationReference {
  id: string;
  kind: 'reference';
  projectId: string;
  name: string;
  duration: number;
  sourceAssetId: string | null;
  path: string;
  hash: string;
  createdAt: string;
}

// ---- ComfyUI
export type ComfyPhase =
  'ready' | 'unavailable' | 'stopped' | 'missing' | 'installing' | 'starting' | 'failed' | 'cancelled';
export type ComfyEnvironmentAction =
  'detect' | 'status' | 'cancel' | 'prepare' | 'install' | 'start_existing' | 'select_existing';
