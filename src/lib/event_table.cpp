/*
 * Builds the fixed table that pairs each event with a function returning the description of its
 * payload type. A row stores the address of a describe instantiation and does not call it, so a
 * description is built only when a reader of the table calls through the pointer. The pairing is
 * by position, and callers get a view of the table, not a copy.
 */
#include "lib/event_table.h"

#include <array>
#include <string>
#include <vector>

#include "cloud/auth_client.h"
#include "comfy/comfy_video_job.h"
#include "core/generation/dreamina_orphans.h"
#include "core/local_classification/classifier_status.h"
#include "core/migrate/library_move.h"
#include "lib/web_views.h"

namespace qv::lib {
namespace {

namespace ev = core::events;

// Two kinds of row look alike: `nullptr` means no C++ type describes the payload, while
// `&describe<std::nullptr_t>` describes a payload that is JSON null. A reader must test the
// pointer before calling it.
const std::array kRows = {
    EventRow{ev::kAssetsChanged, nullptr},
    EventRow{ev::kProjectsChanged, &describe<std::nullptr_t>},
    EventRow{ev::kPresetsChanged, &describe<std::nullptr_t>},
    EventRow{ev::kAnalysesChanged, nullptr},
    EventRow{ev::kColorRebuildProgress, nullptr},
    EventRow{ev::kUpdaterDownloadProgress, nullptr},
    EventRow{ev::kProjectCanvasImported, nullptr},
    EventRow{ev::kGenerationChunk, nullptr},
    EventRow{ev::kCreativeChanged, nullptr},
    EventRow{ev::kJimengOrphans, &describe<std::vector<core::generation::DreaminaOrphan>>},
    EventRow{ev::kAutoNameActive, &describe<std::int64_t>},
    EventRow{ev::kCodexHealthChanged, &describe<std::nullptr_t>},
    EventRow{ev::kCodexSetupProgress, nullptr},
    EventRow{ev::kDreaminaHealthChanged, &describe<std::nullptr_t>},
    EventRow{ev::kDreaminaSetupProgress, nullptr},
    EventRow{ev::kDreaminaLoginLine, &describe<std::string>},
    EventRow{ev::kDreaminaLoginDone, &describe<std::nullptr_t>},
    EventRow{ev::kCloudAuthChanged, &describe<cloud::AuthSnapshot>},
    EventRow{ev::kCloudAuthError, &describe<std::string>},
    EventRow{ev::kComfyVideoChanged, &describe<comfy::ComfyVideoChange>},
    EventRow{ev::kExternalFilesChanged, &describe<std::nullptr_t>},
    EventRow{ev::kMigrateProgress, &describe<core::migrate::MigrateProgress>},
    EventRow{ev::kExtensionConnected, &describe<std::nullptr_t>},
    EventRow{ev::kExtensionDisconnected, &describe<std::nullptr_t>},
    EventRow{ev::kClassificationProgress, &describe<core::local_classification::ClassifierStatus>},
    EventRow{ev::kSourceBrowserStatus, &describe<SourceBrowserStatus>},
    EventRow{ev::kSourceBrowserTitle, &describe<std::string>},
    EventRow{ev::kSourceBrowserNewWindow, &describe<std::string>},
    EventRow{ev::kSourceBrowserDrag, nullptr},
    EventRow{ev::kFolderClassificationChanged, &describe<std::nullptr_t>},
    EventRow{ev::kSourceBrowserDragPreview, nullptr},
};
// Stops the build when an event is added or removed without its row. Only the counts are compared,
// so a new row must be put at its event's position by hand.
static_assert(kRows.size() == ev::kAllEvents.size());

}  // namespace

// The span points at static storage, so it may be kept for the life of the program.
std::span<const EventRow> event_table() { return kRows; }

}  // namespace qv::lib
