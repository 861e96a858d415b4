// The events the back end sends to the pages, declared once. Every emit names one of these
// constants rather than spelling the name, and the pages' listeners are generated from the same
// list (with the payload types the command layer attaches, see lib/event_table.h).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace qv::core::events {

struct Event {
  std::string_view name;
  constexpr operator std::string_view() const { return name; }
};

// The library's assets changed (null, or {"id"} for one renamed asset).
inline constexpr Event kAssetsChanged{"library://assets-changed"};
inline constexpr Event kProjectsChanged{"projects://changed"};
inline constexpr Event kPresetsChanged{"presets://changed"};
// An analysis was stored: {"asset_id","kind"}.
inline constexpr Event kAnalysesChanged{"analyses://changed"};
inline constexpr Event kColorRebuildProgress{"color://rebuild-progress"};
inline constexpr Event kUpdaterDownloadProgress{"updater://download-progress"};
// A project's canvas rows were written by an import: {"projectId"}.
inline constexpr Event kProjectCanvasImported{"project-canvas://imported"};
// A generation job's progress, and its prompt card's status on a canvas.
inline constexpr Event kGenerationChunk{"codex://chunk"};
inline constexpr Event kCreativeChanged{"creative://changed"};
inline constexpr Event kJimengOrphans{"codex://jimeng-orphans"};
// The number of automatic naming runs in progress.
inline constexpr Event kAutoNameActive{"codex://auto-active"};
inline constexpr Event kCodexHealthChanged{"codex://health-changed"};
inline constexpr Event kCodexSetupProgress{"codex://setup-progress"};
inline constexpr Event kDreaminaHealthChanged{"dreamina://health-changed"};
inline constexpr Event kDreaminaSetupProgress{"dreamina://setup-progress"};
inline constexpr Event kDreaminaLoginLine{"dreamina://login"};
inline constexpr Event kDreaminaLoginDone{"dreamina://login-done"};
// A local ComfyUI video run was asked about, cancelled or ended: {"requestId","projectId",
// "nodeId","reply"}.
inline constexpr Event kComfyVideoChanged{"comfy://video-changed"};
inline constexpr Event kCloudAuthChanged{"cloud://auth-changed"};
inline constexpr Event kCloudAuthError{"cloud://auth-error"};
// Files outside the library or their references changed (restore, reference edits): null.
inline constexpr Event kExternalFilesChanged{"external-files://changed"};
// A library root move's progress: {"stage","done","total"}.
inline constexpr Event kMigrateProgress{"library://migrate-progress"};
// The browser extension began or stopped talking to the collect server: null.
inline constexpr Event kExtensionConnected{"collect://extension-connected"};
inline constexpr Event kExtensionDisconnected{"collect://extension-disconnected"};
// The classifier's whole status record after every change.
inline constexpr Event kClassificationProgress{"local-classification://progress"};
// A classified folder's record was written by a folder run: null.
inline constexpr Event kFolderClassificationChanged{"folder-classification://changed"};
// The source web view, to the main window only: {"url","loading"}; the document title; the
// address a page wanted to open in a new window.
inline constexpr Event kSourceBrowserStatus{"source-browser://status"};
inline constexpr Event kSourceBrowserTitle{"source-browser://title"};
inline constexpr Event kSourceBrowserNewWindow{"source-browser://new-window"};
// A drag out of the source web view started or ended: {"phase","id","imageUrl"}.
inline constexpr Event kSourceBrowserDrag{"source-browser://drag"};
// What the drag visual shows while a dragged picture is analysed, to the main window only.
inline constexpr Event kSourceBrowserDragPreview{"source-browser://drag-preview"};

inline constexpr std::array kAllEvents = {
    kAssetsChanged,
    kProjectsChanged,
    kPresetsChanged,
    kAnalysesChanged,
    kColorRebuildProgress,
    kUpdaterDownloadProgress,
    kProjectCanvasImported,
    kGenerationChunk,
    kCreativeChanged,
    kJimengOrphans,
    kAutoNameActive,
    kCodexHealthChanged,
    kCodexSetupProgress,
    kDreaminaHealthChanged,
    kDreaminaSetupProgress,
    kDreaminaLoginLine,
    kDreaminaLoginDone,
    kCloudAuthChanged,
    kCloudAuthError,
    kComfyVideoChanged,
    kExternalFilesChanged,
    kMigrateProgress,
    kExtensionConnected,
    kExtensionDisconnected,
    kClassificationProgress,
    kSourceBrowserStatus,
    kSourceBrowserTitle,
    kSourceBrowserNewWindow,
    kSourceBrowserDrag,
    kFolderClassificationChanged,
    kSourceBrowserDragPreview,
};

}  // namespace qv::core::events
