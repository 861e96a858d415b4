// Records as the back end writes them (snake_case keys, as stored).

export interface Asset {
  id: string;
  name: string;
  ext: string | null;
  origin_path: string | null;
  store_path: string | null;
  thumb_path: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  duration: number | null;
  phash: string | null;
  colors: string | null;
  rating: number | null;
  source: string | null;
  source_url: string | null;
  folder_id: string | null;
  created_at: number | null;
  file_mtime: number | null;
  generation_session_id: string | null;
  reference_count: number;
  library_hidden: boolean;
}

export type FolderKind = 'folder' | 'smart' | 'collection';

export interface FolderRecord {
  id: string;
  name: string;
  parent_id: string | null;
  kind: FolderKind;
  smart_query: string | null;
}

export interface TagCount {
  id: string;
  name: string;
  count: number;
}

export interface AssetTag {
  name: string;
  source: string;
  origin: string;
}

export interface PaletteBucket {
  key: string;
  count: number;
  hex: string;
}

export interface AnalysisRecord {
  id: string;
  asset_id: string;
  kind: string;
  /** JSON text; for kind "caption" a payload with `sections`. */
  payload: string;
  provider: string | null;
  created_at: number | null;
}

export interface CaptionSection {
  title: string;
  body: string;
  id?: string | null;
}

export interface LinkedPrompt {
  id: string;
  title: string | null;
  body: string;
  kind: string | null;
  source_model: string | null;
  created_at: number | null;
  updated_at: number | null;
  role: string;
}

export interface Preset {
  id: string;
  name: string;
  body: string;
  created_at: number | null;
  updated_at: number | null;
}

export type DeleteMode = 'keep' | 'move_out' | 'delete';

export interface AssetRemovalReport {
  deleted_assets: number;
  removed_members: number;
  moved_files: number;
  failed_moves: string[];
}

export interface ScreenshotShortcuts {
  capture: string;
  paste: string;
}

export type Theme = 'light' | 'dark';

/** The whole settings record: `update_settings` resets every key it is not sent. */
export interface AppSettings {
  screenshot_shortcuts: ScreenshotShortcuts;
  theme: Theme;
  auto_analyze_on_ingest: boolean;
  auto_analyze_prompt: string;
  library_root: string | null;
  cloud_auto_understand: boolean;
  board_shift_pick: boolean;
  hide_project_assets: boolean;
  canvas_show_asset_names: boolean;
  generation_completion_popup: boolean;
  generation_completion_sound: boolean;
  samples_seeded: boolean;
  dreamina_model_version: string;
  qiv_image_classification_enabled: boolean;
  qiv_api_key: string | null;
  agent_mode_enabled: boolean;
  agent_a_mode_enabled: boolean;
  agent_b_mode_enabled: boolean;
  agent_z_mode_enabled: boolean;
  agent_g_mode_enabled: boolean;
  agent_ds_mode_enabled: boolean;
}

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

export interface ColorRebuildProgress {
  done: number;
  total: number;
  ended?: boolean;
}

// ---- projects

export type ProjectKind = 'user' | 'blank' | 'builtin';
export type TitleSource = 'default' | 'first_prompt' | 'manual';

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

// ---- canvas (camelCase, as the canvas commands write their rows)

export type CanvasNodeKind = 'asset' | 'prompt' | 'agent_group' | 'note';
export type CanvasNodeRole = 'reference' | 'output' | 'intermediate' | 'final';
export type CanvasGroupRole = 'base' | 'style' | 'composition' | 'candidate' | 'rejected';
export type CanvasEdgeKind = 'input' | 'produced' | 'continued' | 'retry' | 'branch' | 'agent_step';
export type ThreadOrigin = 'direct' | 'generation_backfill' | 'agent_backfill' | 'merged_legacy';
export type CanvasViewMode = 'canvas' | 'timeline';
export type TimelineScope = 'focused' | 'all';

export interface ProjectCanvas {
  projectId: string;
  draftJson: string;
  createdAt: number;
  updatedAt: number;
}

export interface CreativeThread {
  id: string;
  projectId: string;
  title: string;
  origin: ThreadOrigin;
  archivedAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasNode {
  id: string;
  projectId: string;
  threadId: string | null;
  kind: CanvasNodeKind;
  assetId: string | null;
  role: CanvasNodeRole | null;
  payloadJson: string;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  positionLocked: boolean;
  hiddenAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasGroup {
  id: string;
  projectId: string;
  name: string;
  role: CanvasGroupRole | null;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  createdAt: number;
  updatedAt: number;
}

export interface CanvasGroupItem {
  projectId: string;
  groupId: string;
  nodeId: string;
  ordinal: number;
}

export interface CanvasEdge {
  id: string;
  projectId: string;
  threadId: string;
  fromNodeId: string;
  toNodeId: string;
  kind: CanvasEdgeKind;
  ordinal: number;
  createdAt: number;
}

export interface CanvasView {
  projectId: string;
  panX: number;
  panY: number;
  zoom: number;
  sourcePanelWidth: number | null;
  activeNodeId: string | null;
  focusedThreadId: string | null;
  viewMode: CanvasViewMode;
  timelineScope: TimelineScope;
  updatedAt: number;
}

export interface CanvasSnapshot {
  canvas: ProjectCanvas;
  threads: CreativeThread[];
  nodes: CanvasNode[];
  groups: CanvasGroup[];
  groupItems: CanvasGroupItem[];
  edges: CanvasEdge[];
  view: CanvasView | null;
}

export interface CanvasViewInput {
  projectId: string;
  panX: number;
  panY: number;
  zoom: number;
  sourcePanelWidth: number | null;
  workspaceWidth: number | null;
  activeNodeId: string | null;
  focusedThreadId: string | null;
  viewMode: CanvasViewMode;
  timelineScope: TimelineScope;
}

export type NewCanvasNode = Omit<CanvasNode, 'hiddenAt' | 'createdAt' | 'updatedAt'>;
export type NewCanvasEdge = Omit<CanvasEdge, 'createdAt'>;
export type NewCanvasGroup = Omit<CanvasGroup, 'createdAt' | 'updatedAt'>;
export type NewCreativeThread = Pick<CreativeThread, 'id' | 'projectId' | 'title' | 'origin'>;
export type CanvasNodeLayout = Pick<CanvasNode, 'x' | 'y' | 'width' | 'height' | 'zIndex' | 'positionLocked'>;

export interface CanvasLocation {
  projectId: string;
  nodeId: string;
  threadId: string | null;
}

export interface ProjectCanvasMaterializeInput {
  projectId: string;
  name: string;
  workspacePath: string;
  workspaceKey: string;
  kind: string;
  titleSource: TitleSource;
  draftJson: string;
}

export interface WorkflowReply {
  revision: number;
  document: unknown;
}

// ---- generation jobs (job panel)
/** The members a job list entry and a recent session share. */
interface GenJobFields {
  id: string;
  media: 'image' | 'video';
  video_options: Record<string, unknown> | null;
  provider: string;
  status: string;
  prompt: string;
  submit_id: string | null;
  session_id: string | null;
  conversation_id: string | null;
  thread_id: string | null;
  creative_session_id: string | null;
  turn_key: string | null;
  project_id: string | null;
  ratio: string | null;
  visual_profile: unknown;
  references: string[];
  reference_node_ids: (string | null)[];
  created_at: number;
}

export interface GenJobListEntry extends GenJobFields {
  applied_prompt: string | null;
  parent_node_id: string | null;
  parent_asset_path: string | null;
  creative_relation: string | null;
  running: boolean;
}

export interface SessionTurn {
  submit_id: string | null;
  project_id: string | null;
  provider: string | null;
  reference_node_ids: (string | null)[];
  prompt: string;
  media: string;
  video_options: Record<string, unknown> | null;
  ratio: string | null;
  turn_key: string | null;
  applied_prompt: string | null;
  prompt_raw: string | null;
  images: string[];
  references?: string[];
  ref_assets?: Asset[];
}

export interface RecentGenSession extends GenJobFields {
  status: 'done' | 'failed' | 'cancelled';
  error: string | null;
  turns: SessionTurn[];
  ref_assets: Asset[];
}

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

export interface DreaminaOrphan {
  submit_id: string;
  prompt: string;
  gen_task_type: string;
  gen_status: string;
}

export interface GenerationDiagnostics {
  schemaVersion: number;
  jobId: string;
  attempts: unknown[];
  task: Record<string, unknown> | null;
}

// ---- understanding
export interface AssetWithCaption extends Asset {
  caption: string | null;
  sections: CaptionSection[] | null;
  dimensions: Record<string, string> | null;
  parse_status: string | null;
}
// ---- providers and accounts
/** The CLI health record of Codex and Dreamina: `reason` is empty when `ok`. */
export interface CliHealth {
  ok: boolean;
  reason: string;
}

/** "codex://setup-progress" (percent only from the install) and "dreamina://setup-progress". */
export interface SetupProgress {
  stage: 'login' | 'install';
  line: string;
  percent?: number | null;
}

export interface AuthSnapshot {
  cloud_available: boolean;
  logged_in: boolean;
  user_id: string | null;
  email: string | null;
  display_name: string | null;
  avatar_url: string | null;
  access_expires_at: string | null;
  reason: string | null;
}

export interface DreaminaDeviceLogin {
  verification_uri: string;
  user_code: string;
  device_code: string;
  poll_interval_secs: number | null;
  expires_at: string | null;
}

export type ComfyPhase =
  'ready' | 'unavailable' | 'stopped' | 'missing' | 'installing' | 'starting' | 'failed' | 'cancelled';

export interface ComfyInstallation {
  path: string;
  name: string;
  endpoint: string;
  canStart: boolean;
  modelsFound: number;
}

export interface ComfyEnvironmentStatus {
  phase: ComfyPhase;
  message: string;
  endpoint: string;
  directory: string;
  canInstall: boolean;
  installed: boolean;
  downloadBytes: number;
  requiredBytes: number;
  completedBytes: number;
  totalBytes: number;
  existing: ComfyInstallation[];
}

export type ComfyEnvironmentAction =
  'detect' | 'status' | 'cancel' | 'prepare' | 'install' | 'start_existing' | 'select_existing';
