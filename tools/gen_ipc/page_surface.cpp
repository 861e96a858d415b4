// The pages' side of the surface: which wrappers commands.ts exports, in file order, with the
// parameter lists the screens call them with. Types come from the command rows; a `type` here
// is only for a reply the pages read more narrowly than the row states.
#include <fmt/format.h>

#include <string>

#include "core/canvas/asset_card_size.h"
#include "core/events.h"
#include "tools/gen_ipc/ts_writer.h"

namespace qv::gen_ipc {
namespace {

namespace ev = core::events;
using Kind = SurfaceItem::Kind;

// The start shared by the builders below: it sets the kind and the name and leaves the other
// fields at SurfaceItem's own defaults. Each builder then fills just the fields its kind uses, so
// a call has a target, params and args, a names block has events, and a listener has a target and
// one event. A new kind of item is best given a builder of its own next to these, so that the long
// table below stays a plain list of calls.
SurfaceItem item(Kind kind, std::string_view name) {
  SurfaceItem i;
  i.kind = kind;
  i.name = name;
  return i;
}

// Carries ready-made TypeScript: section headings, constants, interfaces and whole functions. The
// text travels in the name field, as an item of this kind has nothing else to hold. A raw string
// that opens with a line break keeps it, so the headings written that way bring their own leading
// newline, while the heading for providers and accounts is an ordinary literal that starts
// directly with its slashes.
SurfaceItem text(std::string_view text) { return item(Kind::kText, text); }

// Describes one wrapper: the exported function's name, the command it invokes, its TypeScript
// parameter list and the object it sends. A parameter marked with @ has no type written here; one
// without the mark spells its type out or takes it from a default such as PAGE_SIZE. The entry for
// deleteAssetWithMode shows both, as "@id, mode: DeleteMode, @projectId = null" writes a type for
// mode alone. A marked name is also the key it is sent under, so it must be spelled as the command
// expects it.
SurfaceItem call(std::string_view name, std::string_view command, std::string_view params,
                 std::string_view args, std::string_view type = {}) {
  SurfaceItem i = item(Kind::kCall, name);
  // Not unique among the items: listAssets and listProjectAssets both invoke list_assets, the
  // first with projectId fixed to null and the second with folderId fixed to null. The wrapper's
  // own name has to be unique, since TypeScript does not allow two exported constants or functions
  // of the same name in one file.
  i.target = command;
  // Stored as plain text, like args, and not compared with it here, so a parameter added to one
  // has to be added to the other by hand. Defaults belong in this list: createFolder has "@name,
  // @parentId = null" and sends "{ name, parentId }", so a call with just a name sends parentId as
  // null.
  i.params = params;
  // May say more than the parameters do. countAssets takes no parameter and still sends projectId
  // as null, and updateCaptionSections copies each section into a new object with title and body,
  // so other members a section may have are not sent.
  i.args = args;
  // A whole TypeScript type when given, array brackets included: listProjects passes
  // "ProjectSummary[]" and not the name of the element.
  i.type = type;
  return i;
}

// Describes one exported object that gives events page-side names. Each pair joins a key chosen
// for the pages with an entry of the back end's event table, so the pages need not spell out the
// event's own name. The keys are used again below: a listener for assetsChanged refers to it as
// EVENTS.assetsChanged, in plain text that the C++ compiler does not check. Whoever renames a key
// or a block has to change those listeners as well.
SurfaceItem event_names(std::string_view name,
                        std::vector<std::pair<std::string_view, core::events::Event>> events) {
  SurfaceItem i = item(Kind::kEventNames, name);
  // Taken by value and moved on, so the lists written in the table are not copied a second time.
  // The keys are views and rely on the string literals they come from, which last as long as the
  // program.
  i.events = std::move(events);
  return i;
}

// Describes one listener function. The event is given twice: as the table entry itself, and as the
// expression by which the generated code refers to it. The optional type is the payload as the
// pages read it, and it can be more than a type's name, as in "{ id?: string } | null" for
// onAssetsChanged, where the handler must also expect null.
SurfaceItem on(std::string_view name, core::events::Event event, std::string_view named_as,
               std::string_view type = {}) {
  SurfaceItem i = item(Kind::kListener, name);
  // The field that holds the command name for a call holds a TypeScript expression here, such as
  // "PROVIDER_EVENTS.dreaminaLogin". Code that reads target has to look at the kind first.
  i.target = named_as;
  i.type = type;
  // Must be the event that the expression in target stands for; nothing here compares the two. The
  // names do not always match by sight: kDreaminaLoginLine goes with the key dreaminaLogin, and
  // kUpdaterDownloadProgress with downloadProgress. When in doubt, look the key up in its
  // event_names block.
  i.event = event;
  return i;
}

// The picture card's size rule with the back end's own numbers, so that a card the pages place
// and one the back end places for the same picture are the same size.
const std::string& asset_card_rule() {
  namespace cv = core::canvas;
  // Doubled braces come out as single ones in the TypeScript, and the numbered ones are replaced
  // by the constants: {0} the card's width, {1} and {2} the bounds of the image's height, {3} the
  // height for an unknown size, {4} the caption row. A picture of 200 by 100 gives half the card's
  // width, held within the bounds, plus the caption row. A missing size or a width of 0 takes {3},
  // which also avoids dividing by zero, while a height of 0 ends at the lower bound.
  static const std::string rule = fmt::format(
      R"(
export const ASSET_CARD_WIDTH = {0};
/** A picture card's height: the picture at the card's width, within {1}..{2} ({3} when its size is unknown), and the caption row. */
export function assetCardHeight(width: number | null, height: number | null): number {{
  const image =
    width === null || height === null || width === 0
      ? {3}
      : Math.min({2}, Math.max({1}, {0} * (height / width)));
  return image + {4};
}}
)",
      cv::kAssetCardWidth, cv::kAssetImageMin, cv::kAssetImageMax, cv::kAssetImageUnknown,
      cv::kAssetCaptionHeight);
  // The string is static, so it is formatted on the first call and lasts as long as the program.
  // That matters because text() takes it as a view: a local string would be gone by the time the
  // finished surface is used.
  return rule;
}

}  // namespace

// Builds the whole description as data. Since nearly everything in it is text, a misspelt command,
// type or parameter still compiles, and running the generator is what brings the tables together
// with the registered commands. After a change here, scripts/gen-ipc has to be run as well, as the
// pages use the generated files and not this table.
Surface page_surface() {
  // Calls to plug-ins, such as plugin:updater|check, are written out as TypeScript inside text
  // items, with their reply types and timeouts beside them. They take nothing from the command
  // rows, so when a plug-in's name, arguments or reply change, the text has to be edited by hand.
  // The updater's limits are set there too: 30 seconds for a check and 300 for a download, both
  // sent in milliseconds.
  Surface s;
  // The order here is the order of the generated file, so the headings, the blank separators and
  // the wrappers under them have to stay together. PAGE_SIZE comes first because the wrappers
  // after it use it as a default. Fields a caller leaves out are sent as explicit values:
  // listAssets({ limit: 50 }) sends folderId and projectId as null, limit 50 and offset 0, and
  // without a limit it asks for 500 entries.
  s.commands = {
      text(R"(
export const PAGE_SIZE = 500;

// ---- library listing and search)"),
      call("listAssets", "list_assets",
           "a: { folderId?: string | null; limit?: number; offset?: number } = {}",
           "{ folderId: a.folderId ?? null, projectId: null, limit: a.limit ?? PAGE_SIZE, offset: "
           "a.offset ?? 0, }"),
      call("listAssetsByCollection", "list_assets_by_collection",
           "@collectionId, limit = PAGE_SIZE, offset = 0",
           "{ collectionId, projectId: null, limit, offset }"),
      call("countAssets", "count_assets", "", "{ projectId: null }"),
      call("getAssetsByIds", "get_assets_by_ids", "@assetIds", "{ assetIds }"),
      call("searchAssets", "search_assets", "@query, limit = PAGE_SIZE",
           "{ query, projectId: null, limit }"),
      call("listAssetsSmart", "list_assets_smart", "@query, limit = PAGE_SIZE, offset = 0",
           "{ query, projectId: null, limit, offset }"),
      text(
          R"(/** Every asset of a filtered view, unpaged (the sidebar counts, the projects overview). */)"),
      call("listLibraryView", "list_library_view", "filter: Partial<LibraryViewFilter>",
           "{ filter }"),
      text(R"(
// ---- colours)"),
      call("paletteOverview", "palette_overview", "", "{ projectId: null }"),
      call("listAssetsByColor", "list_assets_by_color", "@bucket, limit = PAGE_SIZE, offset = 0",
           "{ bucket, folderId: null, projectId: null, limit, offset }"),
      call("recomputeColors", "recompute_colors", "", "{}"),
      text(R"(
// ---- folders, smart folders, collections)"),
      call("listFolders", "list_folders", "", "{}"),
      call("createFolder", "create_folder", "@name, @parentId = null", "{ name, parentId }"),
      call("createSmartFolder", "create_smart_folder", "@name, @smartQuery",
           "{ name, smartQuery }"),
      call("renameFolder", "rename_folder", "@id, @name", "{ id, name }"),
      call("deleteFolder", "delete_folder", "@id", "{ id }"),
      call("moveAssetsToFolder", "move_assets_to_folder", "@assetIds, @folderId",
           "{ assetIds, folderId }"),
      call("listCollections", "list_collections", "", "{}"),
      call("createCollection", "create_collection", "@name", "{ name }"),
      call("listAssetCollections", "list_asset_collections", "@assetId", "{ assetId }"),
      call("addAssetToCollection", "add_asset_to_collection", "@assetId, @collectionId",
           "{ assetId, collectionId }"),
      call("removeAssetFromCollection", "remove_asset_from_collection", "@assetId, @collectionId",
           "{ assetId, collectionId }"),
      text(R"(
// ---- tags)"),
      call("listTags", "list_tags", "source: 'manual' | 'auto' | 'all' = 'all'",
           "{ source, projectId: null }"),
      call("listAssetTags", "list_asset_tags", "@assetId", "{ assetId }"),
      call("setAssetTags", "set_asset_tags",
           "@assetId, @names, source: 'manual' | 'auto' = 'manual'", "{ assetId, names, source }"),
      text(R"(
// ---- prompts, presets, analyses)"),
      call("listPromptsByAsset", "list_prompts_by_asset", "@assetId", "{ assetId }"),
      call("listPresets", "list_presets", "", "{}"),
      call("createPreset", "create_preset", "@name, @body", "{ name, body }"),
      call("updatePreset", "update_preset", "@id, @name, @body", "{ id, name, body }"),
      call("deletePreset", "delete_preset", "@id", "{ id }"),
      call("listAnalysesByAsset", "list_analyses_by_asset", "@assetId", "{ assetId }"),
      call("updateCaptionSections", "update_caption_sections", "@id, sections: CaptionSection[]",
           "{ id, sections: sections.map((s) => ({ title: s.title, body: s.body })), }"),
      call("deleteAnalysis", "delete_analysis", "@id", "{ id }"),
      text(R"(
// ---- generation groups)"),
      call("listGenerationGroup", "list_generation_group", "@assetId",
           "{ assetId, projectId: null }"),
      text(R"(
// ---- import
/** With a `projectId`, what comes in also joins that project. */)"),
      call("importFiles", "import_files", "@sources, @projectId = null", "{ sources, projectId }"),
      call("importFolder", "import_folder", "@path, @projectId = null", "{ path, projectId }"),
      call("listImportFolderFiles", "list_import_folder_files", "@path, @projectId = null",
           "{ path, projectId }"),
      call("importImageBytes", "import_image_bytes", "@dataUrl, @fileName, @source",
           "{ dataUrl, fileName, projectId: null, source }"),
      call("readImageDataUrl", "read_image_data_url", "@path", "{ path }"),
      text(R"(
// ---- rename, delete, open, export)"),
      call("renameAsset", "rename_asset", "@id, @newName", "{ id, newName }"),
      call("deleteAsset", "delete_asset", "@id", "{ id }"),
      call("deleteAssetWithMode", "delete_asset_with_mode",
           "@id, mode: DeleteMode, @projectId = null", "{ id, mode, projectId }"),
      call("revealAssetFolder", "reveal_asset_folder", "@id", "{ id }"),
      call("revealPathInExplorer", "reveal_path_in_explorer", "@path", "{ path }"),
      call("openPathWithSystem", "open_path_with_system", "@path", "{ path }"),
      call("exportAssetsZip", "export_assets_zip", "@assetIds, @path", "{ assetIds, path }"),
      text(R"(
// ---- projects)"),
      call("listProjects", "list_projects", "", "{}", "ProjectSummary[]"),
      call("createProject", "create_project", "@workspacePath", "{ workspacePath }",
           "ProjectImportResult"),
      call("createBlankProject", "create_blank_project", "@name", "{ name }",
           "ProjectImportResult"),
      call("refreshProject", "refresh_project", "@projectId", "{ projectId }"),
      call("renameProject", "project_canvas_rename", "@projectId, @title", "{ projectId, title }"),
      call("titleFromFirstPrompt", "project_canvas_title_from_first_prompt", "@projectId, @title",
           "{ projectId, title }"),
      call("setActiveProject", "set_active_project", "@projectId", "{ projectId }"),
      call("projectDeleteImpact", "project_delete_impact", "@projectId", "{ projectId }",
           "ProjectDeleteImpact"),
      call("deleteProject", "delete_project", "@projectId, mode: ProjectDeleteMode, @confirmation",
           "{ projectId, mode, confirmation }", "ProjectDeletionOutcome"),
      call("addAssetsToProject", "add_assets_to_project", "@projectId, @assetIds",
           "{ projectId, assetIds }"),
      call("setCanvasAssetLibraryVisibility", "set_canvas_asset_library_visibility",
           "@projectId, @assetId, @visible", "{ projectId, assetId, visible }"),
      text(R"()"),
      call("listProjectAssets", "list_assets", "projectId: string, limit = PAGE_SIZE, offset = 0",
           "{ folderId: null, projectId, limit, offset }"),
      call("searchProjectAssets", "search_assets", "@query, projectId: string, limit = PAGE_SIZE",
           "{ query, projectId, limit }"),
      text(R"(
// ---- canvas)"),
      text(asset_card_rule()),
      call("canvasGet", "project_canvas_get", "@projectId", "{ projectId }"),
      call("canvasMaterialize", "project_canvas_materialize",
           "a: { value: ProjectCanvasMaterializeInput; initialThreads: NewCreativeThread[]; "
           "initialNodes: NewCanvasNode[]; initialView: CanvasViewInput | null; }",
           "a"),
      call("viewUpsert", "project_canvas_view_upsert", "@value", "{ value }"),
      call("viewFlush", "project_canvas_view_flush", "@value", "{ value }"),
      call("nodeCreate", "project_canvas_node_create", "@value", "{ value }"),
      call("nodeUpdate", "project_canvas_node_update", "@nodeId, @value", "{ nodeId, value }",
           "CanvasNode"),
      call("nodeRemove", "project_canvas_node_remove", "@nodeId", "{ nodeId }"),
      call("nodeRestore", "project_canvas_node_restore", "@projectId, @nodeId",
           "{ projectId, nodeId }", "CanvasNode"),
      call("noteUpdate", "project_canvas_note_update", "@nodeId, @payloadJson",
           "{ nodeId, payloadJson }"),
      call("edgeCreate", "project_canvas_edge_create", "@value", "{ value }"),
      call("edgeDelete", "project_canvas_edge_delete", "@edgeId", "{ edgeId }"),
      call("groupCreate", "project_canvas_group_create", "@value, @nodeIds", "{ value, nodeIds }"),
      call("groupUpdate", "project_canvas_group_update", "@value", "{ value }", "CanvasGroup"),
      call("groupSetItems", "project_canvas_group_set_items", "@groupId, @nodeIds",
           "{ groupId, nodeIds }"),
      call("groupDelete", "project_canvas_group_delete", "@groupId", "{ groupId }"),
      call("threadCreate", "project_thread_create", "@value", "{ value }"),
      call("threadArchive", "project_thread_archive", "@threadId", "{ threadId }"),
      call("threadRestore", "project_thread_restore", "@threadId", "{ threadId }"),
      call("canvasForNode", "project_canvas_for_node", "@projectId, @threadId, @nodeId",
           "{ projectId, threadId, nodeId }"),
      call("canvasForAsset", "project_canvas_for_asset", "@assetId", "{ assetId }"),
      call("workflowGet", "canvas_workflow_get", "@projectId", "{ projectId }"),
      call("workflowSave", "canvas_workflow_save", "@projectId, @revision, @document",
           "{ projectId, revision, document }"),
      text(R"(
// ---- settings)"),
      call("getSettings", "get_settings", "", "{}"),
      call("updateSettings", "update_settings", "@settings", "{ settings }"),
      call("libraryRoot", "library_root", "", "{}"),
      text(R"(
// ---- plug-ins: dialogs, window, app, updater, process
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export const openDialog = (options: {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}) => invoke<string | string[] | null>('plugin:dialog|open', { options });
export const saveDialog = (options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }) =>
  invoke<string | null>('plugin:dialog|save', { options });

export const windowCommand = (command: 'minimize' | 'toggle_maximize' | 'close' | 'start_dragging') =>
  invoke<null>(`plugin:window|${command}`, {});
export const windowSetSize = (value: { width: number; height: number }) =>
  invoke<null>('plugin:window|set_size', { value });
export const appVersion = () => invoke<string>('plugin:app|version', {});

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 300_000;
export const updaterCheck = () =>
  invoke<UpdateInfo | null>('plugin:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
export const updaterDownload = () => invoke<null>('plugin:updater|download', { timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
export const updaterInstall = () => invoke<null>('plugin:updater|install', {});
export const processRestart = () => invoke<null>('plugin:process|restart', {});

// ---- events)"),
      event_names("EVENTS", {{"assetsChanged", ev::kAssetsChanged},
                             {"projectsChanged", ev::kProjectsChanged},
                             {"presetsChanged", ev::kPresetsChanged},
                             {"analysesChanged", ev::kAnalysesChanged},
                             {"colorRebuildProgress", ev::kColorRebuildProgress},
                             {"downloadProgress", ev::kUpdaterDownloadProgress}}),
      text(""),
      on("onAssetsChanged", ev::kAssetsChanged, "EVENTS.assetsChanged", "{ id?: string } | null"),
      on("onProjectsChanged", ev::kProjectsChanged, "EVENTS.projectsChanged"),
      on("onPresetsChanged", ev::kPresetsChanged, "EVENTS.presetsChanged"),
      on("onAnalysesChanged", ev::kAnalysesChanged, "EVENTS.analysesChanged",
         "{ asset_id: string; kind: string }"),
      on("onColorRebuildProgress", ev::kColorRebuildProgress, "EVENTS.colorRebuildProgress",
         "ColorRebuildProgress"),
      on("onDownloadProgress", ev::kUpdaterDownloadProgress, "EVENTS.downloadProgress",
         "DownloadEvent"),
      text(R"(
// ---- generation jobs)"),
      call("listGenJobs", "list_gen_jobs", "", "{}"),
      call("recentGenSessions", "recent_gen_sessions", "limit = 30", "{ limit }"),
      call("cancelCodexCreate", "cancel_codex_create", "@jobId", "{ jobId }"),
      call("dismissGenJob", "dismiss_gen_job", "@jobId", "{ jobId }"),
      call("recoverCloudVideo", "recover_cloud_video", "@jobId", "{ jobId }"),
      call("jimengRetrieveOrphan", "jimeng_retrieve_orphan", "@submitId, @prompt, @jobId = null",
           "{ submitId, prompt, jobId }"),
      call("generationDiagnostics", "generation_diagnostics", "@jobId", "{ jobId }"),
      call("generationEngineLimits", "generation_engine_limits", "", "{}"),
      call("dreaminaTaskDiagnostics", "dreamina_task_diagnostics", "@submitId", "{ submitId }",
           "Record<string, unknown>"),
      on("onGenChunk", ev::kGenerationChunk, "", "GenChunk"),
      on("onJimengOrphans", ev::kJimengOrphans, ""),
      text(R"(
// ---- understanding and naming)"),
      call("codexDescribeAsset", "codex_describe_asset",
           "a: { assetId: string; instruction?: string | null; provider?: string | null; jobId?: "
           "string | null; }",
           "{ assetId: a.assetId, instruction: a.instruction ?? null, provider: a.provider ?? "
           "null, jobId: a.jobId ?? null, }"),
      call("cancelCodexDescribe", "cancel_codex_describe", "@jobId", "{ jobId }"),
      call("codexGeneratePromptForAsset", "codex_generate_prompt_for_asset", "@assetId, @role",
           "{ assetId, role }"),
      call("getPromptedAsset", "get_prompted_asset", "@assetId", "{ assetId }"),
      on("onAutoActive", ev::kAutoNameActive, ""),
      text("// ---- providers and accounts"),
      call("codexHealth", "codex_health", "", "{}"),
      call("codexInstall", "codex_install", "", "{}"),
      call("codexLogin", "codex_login", "", "{}"),
      call("codexLogout", "codex_logout", "", "{}"),
      call("cancelCodexSetup", "cancel_codex_setup", "", "{}"),
      text(R"()"),
      call("dreaminaHealth", "dreamina_health", "force: boolean", "{ force }"),
      call("dreaminaInstall", "dreamina_install", "", "{}"),
      call("cancelDreaminaSetup", "cancel_dreamina_setup", "", "{}"),
      call("dreaminaLogin", "dreamina_login", "", "{}"),
      call("openDreaminaLogin", "open_dreamina_login", "", "{}"),
      call("dreaminaLoginHeadless", "dreamina_login_headless", "", "{}"),
      call("dreaminaCheckLogin", "dreamina_check_login", "@deviceCode", "{ deviceCode }"),
      call("dreaminaLogout", "dreamina_logout", "", "{}"),
      call("dreaminaCreditBalance", "dreamina_credit_balance", "", "{}"),
      text(R"()"),
      call("cloudAuthSnapshot", "cloud_auth_snapshot", "", "{}"),
      call("cloudRestoreSession", "cloud_restore_session", "", "{}"),
      call("cloudLogout", "cloud_logout", "", "{}"),
      call("cloudStartEmailLogin", "cloud_start_email_login", "@email", "{ email }"),
      call("cloudStartWechatLogin", "cloud_start_wechat_login", "", "{}"),
      text(R"()"),
      call("comfyVideoEnvironment", "comfy_video_environment",
           "a: { action: ComfyEnvironmentAction; endpoint: string; directory?: string | null; "
           "existingDirectory?: string | null; }",
           "{ action: a.action, endpoint: a.endpoint, directory: a.directory ?? null, "
           "existingDirectory: a.existingDirectory ?? null, }"),
      text(""),
      event_names("PROVIDER_EVENTS", {{"codexHealthChanged", ev::kCodexHealthChanged},
                                      {"codexSetupProgress", ev::kCodexSetupProgress},
                                      {"dreaminaHealthChanged", ev::kDreaminaHealthChanged},
                                      {"dreaminaSetupProgress", ev::kDreaminaSetupProgress},
                                      {"dreaminaLogin", ev::kDreaminaLoginLine},
                                      {"dreaminaLoginDone", ev::kDreaminaLoginDone},
                                      {"cloudAuthChanged", ev::kCloudAuthChanged},
                                      {"cloudAuthError", ev::kCloudAuthError}}),
      text(""),
      on("onCodexHealthChanged", ev::kCodexHealthChanged, "PROVIDER_EVENTS.codexHealthChanged"),
      on("onCodexSetupProgress", ev::kCodexSetupProgress, "PROVIDER_EVENTS.codexSetupProgress",
         "SetupProgress"),
      on("onDreaminaHealthChanged", ev::kDreaminaHealthChanged,
         "PROVIDER_EVENTS.dreaminaHealthChanged"),
      on("onDreaminaSetupProgress", ev::kDreaminaSetupProgress,
         "PROVIDER_EVENTS.dreaminaSetupProgress", "SetupProgress"),
      on("onDreaminaLoginLine", ev::kDreaminaLoginLine, "PROVIDER_EVENTS.dreaminaLogin"),
      on("onDreaminaLoginDone", ev::kDreaminaLoginDone, "PROVIDER_EVENTS.dreaminaLoginDone"),
      on("onCloudAuthChanged", ev::kCloudAuthChanged, "PROVIDER_EVENTS.cloudAuthChanged"),
      on("onCloudAuthError", ev::kCloudAuthError, "PROVIDER_EVENTS.cloudAuthError"),
      text(R"(/** Opens an http(s) address in the user's browser. */
export const openUrl = (url: string) => invoke<null>('plugin:shell|open', { path: url });
)"),
  };
  // Pairs the back end's type name on the left with the name the pages use on the right. The
  // tables below already speak in the right-hand names: the kind of a LibraryFolder is listed as
  // FolderRecord.kind, and the video options of a GenerationTurn as SessionTurn.video_options.
  // Changing a name on the right therefore means changing those keys too, along with the pages
  // that import the type.
  s.renames = {
      {"LibraryFolder", "FolderRecord"},
      {"AssetTagEntry", "AssetTag"},
      {"BucketCount", "PaletteBucket"},
      {"AssetRemovalOutcome", "AssetRemovalReport"},
      {"StoredWorkflow", "WorkflowReply"},
      {"GenerationTurn", "SessionTurn"},
      {"CanvasNodeLayoutUpdate", "CanvasNodeLayout"},
      {"Input", "ComfyVideoInput"},
  };
  // Gives names to sets of string values. The key is the full list of values joined by bars, not
  // the name of a field or a C++ type, so adding a value to an enum calls for the same change in
  // its key here. Two fields with the same values cannot be told apart by this table and would
  // share the name. Sets that are to stay unnamed, such as 'image' | 'video', are written out in
  // the member table below instead.
  s.enum_names = {
      {"light|dark", "Theme"},
      {"default|first_prompt|manual", "TitleSource"},
      {"asset|prompt|agent_group|note", "CanvasNodeKind"},
      {"reference|output|intermediate|final", "CanvasNodeRole"},
      {"base|style|composition|candidate|rejected", "CanvasGroupRole"},
      {"input|produced|continued|retry|branch|agent_step", "CanvasEdgeKind"},
      {"direct|generation_backfill|agent_backfill|merged_legacy", "ThreadOrigin"},
      {"canvas|timeline", "CanvasViewMode"},
      {"focused|all", "TimelineScope"},
  };
  // Replaces the type of single members, with the right side taken as TypeScript text. A key is
  // the type and the member joined by a dot; for the replication actions it is the type, the
  // action and then data or reply, and the action itself may contain hyphens, as in
  // save-preferences. Record<string, never> stands for an object without members, so such an
  // action takes no input, while Record<string, unknown> accepts any members. Some actions, such
  // as media and export, have an entry for their data alone, and their reply is not narrowed here.
  s.member_types = {
      {"FolderRecord.kind", "FolderKind | null"},
      {"ComfyEnvironmentStatus.phase", "ComfyPhase"},
      {"GenJobListEntry.media", "'image' | 'video'"},
      {"GenJobListEntry.video_options", "Record<string, unknown> | null"},
      {"RecentGenSession.media", "'image' | 'video'"},
      {"RecentGenSession.status", "'done' | 'failed' | 'cancelled'"},
      {"RecentGenSession.video_options", "Record<string, unknown> | null"},
      {"SessionTurn.video_options", "Record<string, unknown> | null"},
      // The replication records are kept as free JSON; the pages' records say what they hold.
      {"VideoReplicationActions.capabilities.data", "Record<string, never>"},
      {"VideoReplicationActions.list.data", "Record<string, never>"},
      {"VideoReplicationActions.list.reply", "ReplicationJob[]"},
      {"VideoReplicationActions.preferences.data", "Record<string, never>"},
      {"VideoReplicationActions.preferences.reply", "StoredReplicationPreferences"},
      {"VideoReplicationActions.save-preferences.data", "ReplicationPreferences"},
      {"VideoReplicationActions.save-preferences.reply", "ReplicationPreferences"},
      {"VideoReplicationActions.sources.data", "{ query?: string; offset?: number }"},
      {"VideoReplicationActions.case-list.data", "Record<string, never>"},
      {"VideoReplicationActions.case-list.reply", "ReplicationCase[]"},
      {"VideoReplicationActions.case-save.data", "Record<string, unknown>"},
      {"VideoReplicationActions.case-save.reply", "ReplicationCase"},
      {"VideoReplicationActions.media.data", "{ id: string }"},
      {"VideoReplicationActions.reference.data", "{ assetId: string } | { path: string }"},
      {"VideoReplicationActions.reference.reply", "ReplicationReference"},
      {"VideoReplicationActions.reference-poster.data", "{ id: string }"},
      {"VideoReplicationActions.create.data", "Record<string, unknown>"},
      {"VideoReplicationActions.create.reply", "ReplicationJob"},
      {"VideoReplicationActions.resume.data", "{ id: string }"},
      {"VideoReplicationActions.resume.reply", "ReplicationJob"},
      {"VideoReplicationActions.save-result.data", "{ id: string; [key: string]: unknown }"},
      {"VideoReplicationActions.save-result.reply", "ReplicationJob"},
      {"VideoReplicationActions.export.data", "{ id: string; path: string }"},
      {"VideoReplicationActions.import.data", "{ id: string }"},
      {"VideoReplicationActions.import.reply", "ReplicationJob"},
      {"VideoReplicationActions.douyin-list.data", "{ caseId?: string | null }"},
      {"VideoReplicationActions.douyin-list.reply", "DouyinAcquisition[]"},
      {"VideoReplicationActions.douyin-create.data", "{ text: string; caseId?: string | null }"},
      {"VideoReplicationActions.douyin-create.reply", "DouyinAcquisition"},
      {"VideoReplicationActions.douyin-login.data", "{ id: string }"},
      {"VideoReplicationActions.douyin-login.reply", "DouyinAcquisition"},
      {"VideoReplicationActions.douyin-retry.data", "{ id: string }"},
      {"VideoReplicationActions.douyin-retry.reply", "DouyinAcquisition"},
      {"VideoReplicationActions.douyin-cancel.data", "{ id: string }"},
      {"VideoReplicationActions.douyin-cancel.reply", "DouyinAcquisition"},
  };
  // Types asked for by name, on top of what the rows bring in. Nearly all of them occur above only
  // inside hand-written text: DeleteMode in a parameter list, UpdateInfo in a plug-in call,
  // GenChunk in a listener, ReplicationJob in the member table. TypeScript needs a definition for
  // every name used that way, so a new type that first appears in such text may need an entry
  // here. A type removed from the back end has to leave this list as well as the text that uses
  // it.
  s.extra_exports = {
      "DeleteMode",
      "ProjectDeleteMode",
      "ProjectSummary",
      "ProjectImportResult",
      "ProjectDeleteImpact",
      "ProjectDeletionOutcome",
      "UpdateInfo",
      "DownloadEvent",
      "ColorRebuildProgress",
      "GenChunk",
      "SetupProgress",
      "ComfyEnvironmentAction",
      "ComfyPhase",
      "FolderKind",
      "ProjectKind",
      "ReplicationJob",
      "ReplicationCase",
      "ReplicationPreferences",
      "ReplicationReference",
      "DouyinAcquisition",
      "StoredReplicationPreferences",
  };
  // The generator passes this to write_ipc_files together with the dispatcher that holds the
  // registered commands. If that reports any problem, the tool prints it and stops with status 1
  // before it writes either file, so a mistake in these tables leaves the output folder as it was.
  return s;
}

}  // namespace qv::gen_ipc
