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
