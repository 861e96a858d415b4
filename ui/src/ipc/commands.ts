// One typed wrapper per command the pages use, so that screens never spell command names or
// argument keys themselves.
import { invoke, listen } from './client';
import type {
  AnalysisRecord,
  AssetWithCaption,
  DreaminaOrphan,
  GenChunk,
  GenerationDiagnostics,
  GenJobListEntry,
  RecentGenSession,
  AppSettings,
  Asset,
  AssetRemovalReport,
  AssetTag,
  CanvasEdge,
  CanvasGroup,
  CanvasGroupItem,
  CanvasLocation,
  CanvasNode,
  CanvasNodeLayout,
  CanvasSnapshot,
  CanvasView,
  CanvasViewInput,
  CaptionSection,
  CreativeThread,
  ColorRebuildProgress,
  DeleteMode,
  DownloadEvent,
  FolderRecord,
  LinkedPrompt,
  PaletteBucket,
  NewCanvasEdge,
  NewCanvasGroup,
  NewCanvasNode,
  NewCreativeThread,
  Preset,
  ProjectCanvas,
  ProjectCanvasMaterializeInput,
  ProjectDeleteImpact,
  ProjectDeleteMode,
  ProjectDeletionOutcome,
  ProjectImportResult,
  ProjectSummary,
  TagCount,
  UpdateInfo,
} from './types';
import type {
  AuthSnapshot,
  CliHealth,
  ComfyEnvironmentAction,
  ComfyEnvironmentStatus,
  DreaminaDeviceLogin,
  SetupProgress,
} from './types';
import type { EventHandler, Unlisten } from './transport';

export const PAGE_SIZE = 500;

// ---- library listing and search
export const listAssets = (a: { folderId?: string | null; limit?: number; offset?: number } = {}) =>
  invoke<Asset[]>('list_assets', {
    folderId: a.folderId ?? null,
    projectId: null,
    limit: a.limit ?? PAGE_SIZE,
    offset: a.offset ?? 0,
  });
export const listAssetsByCollection = (collectionId: string, limit = PAGE_SIZE, offset = 0) =>
  invoke<Asset[]>('list_assets_by_collection', { collectionId, projectId: null, limit, offset });
export const countAssets = () => invoke<number>('count_assets', { projectId: null });
export const getAssetsByIds = (assetIds: string[]) => invoke<Asset[]>('get_assets_by_ids', { assetIds });
export const searchAssets = (query: string, limit = PAGE_SIZE) =>
  invoke<Asset[]>('search_assets', { query, projectId: null, limit });
export const listAssetsSmart = (query: string, limit = PAGE_SIZE, offset = 0) =>
  invoke<Asset[]>('list_assets_smart', { query, projectId: null, limit, offset });
/** Every asset of one folder or collection, unpaged (the sidebar counts them). */
export const listLibraryView = (filter: { folderId?: string; collectionId?: string }) =>
  invoke<{ assets: Asset[]; total: number }>('list_library_view', { filter });

// ---- colours
export const paletteOverview = () => invoke<PaletteBucket[]>('palette_overview', { projectId: null });
export const listAssetsByColor = (bucket: string, limit = PAGE_SIZE, offset = 0) =>
  invoke<Asset[]>('list_assets_by_color', { bucket, folderId: null, projectId: null, limit, offset });
export const recomputeColors = () => invoke<null>('recompute_colors', {});

// ---- folders, smart folders, collections
export const listFolders = () => invoke<FolderRecord[]>('list_folders', {});
export const createFolder = (name: string, parentId: string | null = null) =>
  invoke<string>('create_folder', { name, parentId });
export const createSmartFolder = (name: string, smartQuery: string) =>
  invoke<string>('create_smart_folder', { name, smartQuery });
export const renameFolder = (id: string, name: string) => invoke<null>('rename_folder', { id, name });
export const deleteFolder = (id: string) => invoke<null>('delete_folder', { id });
export const moveAssetsToFolder = (assetIds: string[], folderId: string) =>
  invoke<null>('move_assets_to_folder', { assetIds, folderId });
export const listCollections = () => invoke<FolderRecord[]>('list_collections', {});
export const createCollection = (name: string) => invoke<string>('create_collection', { name });
export const listAssetCollections = (assetId: string) => invoke<FolderRecord[]>('list_asset_collections', { assetId });
export const addAssetToCollection = (assetId: string, collectionId: string) =>
  invoke<null>('add_asset_to_collection', { assetId, collectionId });
export const removeAssetFromCollection = (assetId: string, collectionId: string) =>
  invoke<null>('remove_asset_from_collection', { assetId, collectionId });

// ---- tags
export const listTags = (source: 'manual' | 'auto' | 'all' = 'all') =>
  invoke<TagCount[]>('list_tags', { source, projectId: null });
export const listAssetTags = (assetId: string) => invoke<AssetTag[]>('list_asset_tags', { assetId });
export const setAssetTags = (assetId: string, names: string[], source: 'manual' | 'auto' = 'manual') =>
  invoke<null>('set_asset_tags', { assetId, names, source });

// ---- prompts, presets, analyses
export const listPromptsByAsset = (assetId: string) => invoke<LinkedPrompt[]>('list_prompts_by_asset', { assetId });
export const listPresets = () => invoke<Preset[]>('list_presets', {});
export const createPreset = (name: string, body: string) => invoke<string>('create_preset', { name, body });
export const updatePreset = (id: string, name: string, body: string) =>
  invoke<null>('update_preset', { id, name, body });
export const deletePreset = (id: string) => invoke<null>('delete_preset', { id });
export const listAnalysesByAsset = (assetId: string) => invoke<AnalysisRecord[]>('list_analyses_by_asset', { assetId });
export const updateCaptionSections = (id: string, sections: CaptionSection[]) =>
  invoke<null>('update_caption_sections', {
    id,
    sections: sections.map((s) => ({ title: s.title, body: s.body })),
  });
export const deleteAnalysis = (id: string) => invoke<null>('delete_analysis', { id });

// ---- generation groups
export const listGenerationGroup = (assetId: string) =>
  invoke<Asset[]>('list_generation_group', { assetId, projectId: null });

// ---- import
/** With a `projectId`, what comes in also joins that project. */
export const importFiles = (sources: string[], projectId: string | null = null) =>
  invoke<Asset[]>('import_files', { sources, projectId });
export const importFolder = (path: string, projectId: string | null = null) =>
  invoke<number>('import_folder', { path, projectId });
export const importImageBytes = (dataUrl: string, fileName: string | null, source: string) =>
  invoke<Asset>('import_image_bytes', { dataUrl, fileName, projectId: null, source });
export const readImageDataUrl = (path: string) => invoke<string>('read_image_data_url', { path });

// ---- rename, delete, open, export
export const renameAsset = (id: string, newName: string) => invoke<null>('rename_asset', { id, newName });
export const deleteAsset = (id: string) => invoke<null>('delete_asset', { id });
export const deleteAssetWithMode = (id: string, mode: DeleteMode, projectId: string | null = null) =>
  invoke<AssetRemovalReport>('delete_asset_with_mode', { id, mode, projectId });
export const revealAssetFolder = (id: string) => invoke<null>('reveal_asset_folder', { id });
export const revealPathInExplorer = (path: string) => invoke<null>('reveal_path_in_explorer', { path });
export const openPathWithSystem = (path: string) => invoke<null>('open_path_with_system', { path });
export const exportAssetsZip = (assetIds: string[], path: string) =>
  invoke<number>('export_assets_zip', { assetIds, path });

// ---- projects
export const listProjects = () => invoke<ProjectSummary[]>('list_projects', {});
export const createProject = (workspacePath: string) =>
  invoke<ProjectImportResult>('create_project', { workspacePath });
export const createBlankProject = (name: string) => invoke<ProjectImportResult>('create_blank_project', { name });
export const refreshProject = (projectId: string) => invoke<{ added_count: number }>('refresh_project', { projectId });
export const renameProject = (projectId: string, title: string) =>
  invoke<boolean>('project_canvas_rename', { projectId, title });
export const titleFromFirstPrompt = (projectId: string, title: string) =>
  invoke<boolean>('project_canvas_title_from_first_prompt', { projectId, title });
export const setActiveProject = (projectId: string | null) => invoke<null>('set_active_project', { projectId });
export const projectDeleteImpact = (projectId: string) =>
  invoke<ProjectDeleteImpact>('project_delete_impact', { projectId });
export const deleteProject = (projectId: string, mode: ProjectDeleteMode, confirmation: string | null) =>
  invoke<ProjectDeletionOutcome>('delete_project', { projectId, mode, confirmation });
export const addAssetsToProject = (projectId: string, assetIds: string[]) =>
  invoke<number>('add_assets_to_project', { projectId, assetIds });
export const setCanvasAssetLibraryVisibility = (projectId: string, assetId: string, visible: boolean) =>
  invoke<unknown>('set_canvas_asset_library_visibility', { projectId, assetId, visible });

export const listProjectAssets = (projectId: string, limit = PAGE_SIZE, offset = 0) =>
  invoke<Asset[]>('list_assets', { folderId: null, projectId, limit, offset });
export const searchProjectAssets = (query: string, projectId: string, limit = PAGE_SIZE) =>
  invoke<Asset[]>('search_assets', { query, projectId, limit });

// ---- canvas
export const canvasGet = (projectId: string) => invoke<CanvasSnapshot>('project_canvas_get', { projectId });
export const canvasMaterialize = (a: {
  value: ProjectCanvasMaterializeInput;
  initialThreads: NewCreativeThread[];
  initialNodes: NewCanvasNode[];
  initialView: CanvasViewInput | null;
}) => invoke<ProjectCanvas>('project_canvas_materialize', a);
export const viewUpsert = (value: CanvasViewInput) => invoke<CanvasView>('project_canvas_view_upsert', { value });
export const viewFlush = (value: CanvasViewInput) => invoke<CanvasView>('project_canvas_view_flush', { value });
export const nodeCreate = (value: NewCanvasNode) => invoke<CanvasNode>('project_canvas_node_create', { value });
export const nodeUpdate = (nodeId: string, value: CanvasNodeLayout) =>
  invoke<CanvasNode>('project_canvas_node_update', { nodeId, value });
export const nodeRemove = (nodeId: string) =>
  invoke<'hidden' | 'deleted' | null>('project_canvas_node_remove', { nodeId });
export const nodeRestore = (projectId: string, nodeId: string) =>
  invoke<CanvasNode>('project_canvas_node_restore', { projectId, nodeId });
export const noteUpdate = (nodeId: string, payloadJson: string) =>
  invoke<CanvasNode>('project_canvas_note_update', { nodeId, payloadJson });
export const edgeCreate = (value: NewCanvasEdge) => invoke<CanvasEdge>('project_canvas_edge_create', { value });
export const edgeDelete = (edgeId: string) => invoke<unknown>('project_canvas_edge_delete', { edgeId });
export const groupCreate = (value: NewCanvasGroup, nodeIds: string[]) =>
  invoke<CanvasGroup>('project_canvas_group_create', { value, nodeIds });
export const groupUpdate = (value: CanvasGroup) => invoke<CanvasGroup>('project_canvas_group_update', { value });
export const groupSetItems = (groupId: string, nodeIds: string[]) =>
  invoke<CanvasGroupItem[]>('project_canvas_group_set_items', { groupId, nodeIds });
export const groupDelete = (groupId: string) => invoke<unknown>('project_canvas_group_delete', { groupId });
export const threadCreate = (value: NewCreativeThread) => invoke<CreativeThread>('project_thread_create', { value });
export const threadArchive = (threadId: string) => invoke<unknown>('project_thread_archive', { threadId });
export const threadRestore = (threadId: string) => invoke<unknown>('project_thread_restore', { threadId });
export const canvasForNode = (projectId: string, threadId: string, nodeId: string) =>
  invoke<CanvasLocation>('project_canvas_for_node', { projectId, threadId, nodeId });
export const canvasForAsset = (assetId: string) =>
  invoke<CanvasLocation | null>('project_canvas_for_asset', { assetId });
export const workflowGet = (projectId: string) =>
  invoke<{ revision: number; document: unknown }>('canvas_workflow_get', { projectId });
export const workflowSave = (projectId: string, revision: number, document: unknown) =>
  invoke<number>('canvas_workflow_save', { projectId, revision, document });

// ---- settings
export const getSettings = () => invoke<AppSettings>('get_settings', {});
export const updateSettings = (settings: AppSettings) => invoke<null>('update_settings', { settings });
export const libraryRoot = () => invoke<string>('library_root', {});

// ---- plug-ins: dialogs, window, app, updater, process
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export const openDialog = (options: {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}) => invoke<string | string[] | null>('plugin:dialog|open', { options });
export const saveDialog = (options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }) =>
  invoke<string | null>('plugin:dialog|save', { options });

export const windowCommand = (command: 'minimize' | 'toggle_maximize' | 'close' | 'start_dragging') =>
  invoke<null>(`plugin:window|${command}`, {});
export const appVersion = () => invoke<string>('plugin:app|version', {});

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 300_000;
export const updaterCheck = () =>
  invoke<UpdateInfo | null>('plugin:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
export const updaterDownload = () => invoke<null>('plugin:updater|download', { timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
export const updaterInstall = () => invoke<null>('plugin:updater|install', {});
export const processRestart = () => invoke<null>('plugin:process|restart', {});

// ---- events
export const EVENTS = {
  assetsChanged: 'library://assets-changed',
  projectsChanged: 'projects://changed',
  presetsChanged: 'presets://changed',
  analysesChanged: 'analyses://changed',
  colorRebuildProgress: 'color://rebuild-progress',
  downloadProgress: 'updater://download-progress',
} as const;

export const onAssetsChanged = (h: EventHandler<{ id?: string } | null>) => listen(EVENTS.assetsChanged, h);
export const onProjectsChanged = (h: EventHandler<null>) => listen(EVENTS.projectsChanged, h);
export const onPresetsChanged = (h: EventHandler<null>) => listen(EVENTS.presetsChanged, h);
export const onAnalysesChanged = (h: EventHandler<{ asset_id: string; kind: string }>) =>
  listen(EVENTS.analysesChanged, h);
export const onColorRebuildProgress = (h: EventHandler<ColorRebuildProgress>) => listen(EVENTS.colorRebuildProgress, h);
export const onDownloadProgress = (h: EventHandler<DownloadEvent>): Promise<Unlisten> =>
  listen(EVENTS.downloadProgress, h);

// ---- generation jobs
export const listGenJobs = () => invoke<GenJobListEntry[]>('list_gen_jobs', {});
export const recentGenSessions = (limit = 30) => invoke<RecentGenSession[]>('recent_gen_sessions', { limit });
export const cancelCodexCreate = (jobId: string) => invoke<null>('cancel_codex_create', { jobId });
export const dismissGenJob = (jobId: string) => invoke<null>('dismiss_gen_job', { jobId });
export const recoverCloudVideo = (jobId: string) => invoke<null>('recover_cloud_video', { jobId });
export const jimengRetrieveOrphan = (submitId: string, prompt: string, jobId: string | null = null) =>
  invoke<null>('jimeng_retrieve_orphan', { submitId, prompt, jobId });
export const generationDiagnostics = (jobId: string) =>
  invoke<GenerationDiagnostics>('generation_diagnostics', { jobId });
export const dreaminaTaskDiagnostics = (submitId: string) =>
  invoke<Record<string, unknown>>('dreamina_task_diagnostics', { submitId });
export const onGenChunk = (h: EventHandler<GenChunk>) => listen('codex://chunk', h);
export const onJimengOrphans = (h: EventHandler<DreaminaOrphan[]>) => listen('codex://jimeng-orphans', h);

// ---- understanding and naming
export const codexDescribeAsset = (a: {
  assetId: string;
  instruction?: string | null;
  provider?: string | null;
  jobId?: string | null;
}) =>
  invoke<string>('codex_describe_asset', {
    assetId: a.assetId,
    instruction: a.instruction ?? null,
    provider: a.provider ?? null,
    jobId: a.jobId ?? null,
  });
export const cancelCodexDescribe = (jobId: string | null) => invoke<null>('cancel_codex_describe', { jobId });
export const codexGeneratePromptForAsset = (assetId: string, role: string) =>
  invoke<string>('codex_generate_prompt_for_asset', { assetId, role });
export const getPromptedAsset = (assetId: string) => invoke<AssetWithCaption | null>('get_prompted_asset', { assetId });
export const onAutoActive = (h: EventHandler<number>) => listen('codex://auto-active', h);
// ---- providers and accounts
export const codexHealth = () => invoke<CliHealth>('codex_health', {});
export const codexInstall = () => invoke<CliHealth>('codex_install', {});
export const codexLogin = () => invoke<CliHealth>('codex_login', {});
export const codexLogout = () => invoke<CliHealth>('codex_logout', {});
export const cancelCodexSetup = () => invoke<null>('cancel_codex_setup', {});

export const dreaminaHealth = (force: boolean) => invoke<CliHealth>('dreamina_health', { force });
export const dreaminaInstall = () => invoke<CliHealth>('dreamina_install', {});
export const cancelDreaminaSetup = () => invoke<null>('cancel_dreamina_setup', {});
export const dreaminaLogin = () => invoke<null>('dreamina_login', {});
export const openDreaminaLogin = () => invoke<null>('open_dreamina_login', {});
export const dreaminaLoginHeadless = () => invoke<DreaminaDeviceLogin>('dreamina_login_headless', {});
export const dreaminaCheckLogin = (deviceCode: string) => invoke<CliHealth>('dreamina_check_login', { deviceCode });
export const dreaminaLogout = () => invoke<null>('dreamina_logout', {});
export const dreaminaCreditBalance = () => invoke<number>('dreamina_credit_balance', {});

export const cloudAuthSnapshot = () => invoke<AuthSnapshot>('cloud_auth_snapshot', {});
export const cloudRestoreSession = () => invoke<AuthSnapshot>('cloud_restore_session', {});
export const cloudLogout = () => invoke<AuthSnapshot>('cloud_logout', {});
export const cloudStartEmailLogin = (email: string) => invoke<null>('cloud_start_email_login', { email });
export const cloudStartWechatLogin = () => invoke<string>('cloud_start_wechat_login', {});

export const comfyVideoEnvironment = (a: {
  action: ComfyEnvironmentAction;
  endpoint: string;
  directory?: string | null;
  existingDirectory?: string | null;
}) =>
  invoke<ComfyEnvironmentStatus>('comfy_video_environment', {
    action: a.action,
    endpoint: a.endpoint,
    directory: a.directory ?? null,
    existingDirectory: a.existingDirectory ?? null,
  });

export const PROVIDER_EVENTS = {
  codexHealthChanged: 'codex://health-changed',
  codexSetupProgress: 'codex://setup-progress',
  dreaminaHealthChanged: 'dreamina://health-changed',
  dreaminaSetupProgress: 'dreamina://setup-progress',
  dreaminaLogin: 'dreamina://login',
  dreaminaLoginDone: 'dreamina://login-done',
  cloudAuthChanged: 'cloud://auth-changed',
  cloudAuthError: 'cloud://auth-error',
} as const;

export const onCodexHealthChanged = (h: EventHandler<null>) => listen(PROVIDER_EVENTS.codexHealthChanged, h);
export const onCodexSetupProgress = (h: EventHandler<SetupProgress>) => listen(PROVIDER_EVENTS.codexSetupProgress, h);
export const onDreaminaHealthChanged = (h: EventHandler<null>) => listen(PROVIDER_EVENTS.dreaminaHealthChanged, h);
export const onDreaminaSetupProgress = (h: EventHandler<SetupProgress>) =>
  listen(PROVIDER_EVENTS.dreaminaSetupProgress, h);
export const onDreaminaLoginLine = (h: EventHandler<string>) => listen(PROVIDER_EVENTS.dreaminaLogin, h);
export const onDreaminaLoginDone = (h: EventHandler<null>) => listen(PROVIDER_EVENTS.dreaminaLoginDone, h);
export const onCloudAuthChanged = (h: EventHandler<AuthSnapshot>) => listen(PROVIDER_EVENTS.cloudAuthChanged, h);
export const onCloudAuthError = (h: EventHandler<string>) => listen(PROVIDER_EVENTS.cloudAuthError, h);
/** Opens an http(s) address in the user's browser. */
export const openUrl = (url: string) => invoke<null>('plugin:shell|open', { path: url });
