// Recording the outcome of a generation job: its files become library assets that remember how
// they were made (one "generation_meta" analysis each), and the job's card on its project
// canvas follows the job's status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

// The text as a JSON string, or null when there is none (how job records and chunks write an
// absent text).
inline nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The texts as a JSON array, each absent one as null.
inline nlohmann::json texts_or_null(const std::vector<std::optional<std::string>>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back(text_or_null(t));
  return out;
}

// The id of the cloud or of Dreamina for any id that names it, else the Codex engine's: the
// `source` the assets of a job record.
std::string_view provider_label(const ProviderTable& providers, std::string_view provider);

// "video" when any file has a video extension (any letter case), else "image".
std::string_view media_kind_of(const std::vector<std::filesystem::path>& files);

// What record_generated_assets stores for one call: the job the files came from, whose prompt,
// references, canvas nodes, placement, profile, ratio and video options they remember, and what
// only the run produced.
struct GeneratedAssetsRequest {
  GenJob job;
  std::vector<std::filesystem::path> files;
  // The provider's download folder, removed once the files are in the library.
  std::optional<std::filesystem::path> temp_dir;
  // The provider the assets are recorded under when it is not the job's own (a resumed Dreamina
  // task records under Dreamina's id).
  std::optional<std::string> provider;
  // The assets' generation session: the job's, else the one the run opened.
  std::optional<std::string> session_id;
  std::optional<std::string> submit_id;
  // The thread the run leaves for a later turn, from an engine that continues its sessions.
  std::optional<std::string> codex_thread;
  // The texts the page sent beside the prompt; the job keeps neither.
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;

  const std::string& recorded_provider() const { return provider ? *provider : job.provider; }
  // The `source` of each new asset: the id of the cloud, of Dreamina or of Codex.
  std::string_view source(const ProviderTable& providers) const {
    return provider_label(providers, recorded_provider());
  }
  // "video" or "image".
  std::string_view media() const { return media_kind_of(files); }
};

// The "generation_meta" payload of the request: twenty keys in ascending byte order, compact,
// absent values as null, the capsule in its value form. The same text for every asset of a call.
Result<std::string> generation_meta_text(const GeneratedAssetsRequest& request);

// Ingests the files in order into the project's folder (or the month's inbox) and removes the
// download folder. Blocking; each ingest takes the database lock for itself, and assets ingested
// before a failure stay. Fails with the target's or an ingest's error. The folder is removed
// only when it is a real folder (not a link) inside the system's temporary folder; any other is
// kept and a warning logged.
Result<std::vector<assets::Asset>> ingest_generated_outputs(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const ProviderTable& providers,
    const GeneratedAssetsRequest& request);

// What the new assets remember of how they were made, inside the caller's transaction: the
// session's link to its conversation, the assets' membership of the project (all or nothing)
// and one "generation_meta" analysis each. The two links are logged when they fail and never
// fail the call; the payload's or an analysis insert's error is the call's.
Result<void> record_generation_meta(db::DbConn& conn, const GeneratedAssetsRequest& request,
                                    const std::vector<assets::Asset>& assets);

// ingest_generated_outputs, then record_generation_meta in one transaction of its own.
Result<std::vector<assets::Asset>> record_generated_assets(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const ProviderTable& providers,
    const GeneratedAssetsRequest& request);

// Records the files of a resumed job as assets: takes the job's reference node ids, ratio and
// video options as its row holds them (a missing row leaves them empty; a failed read is the
// error), runs record_generated_assets on the blocking pool, confirms a cloud video result to the
// cloud, and starts the naming of every new asset that is not a video. Returns the new assets in
// file order, or the first error (then nothing is confirmed or named).
boost::asio::awaitable<Result<std::vector<assets::Asset>>> launch_auto_name_generation(
    const GenerationContext& ctx, GeneratedAssetsRequest request);

// What launch_auto_name_generation does once the files are recorded: confirms a cloud video
// result to the cloud and starts the naming of every new asset that is not a video.
boost::asio::awaitable<void> announce_recorded_assets(const GenerationContext& ctx,
                                                      const GeneratedAssetsRequest& request,
                                                      const std::vector<assets::Asset>& assets);

// The "creative://changed" payload {jobId, projectId, status, threadId, turnKey} of a job (an
// absent project, thread or turn key as an empty text).
nlohmann::json creative_changed_payload(const GenJob& job, std::string_view status);

// Sends "creative://changed" {jobId, projectId, status, threadId, turnKey} for a job that has a
// project, a thread and a turn key (nothing otherwise).
void emit_creative_changed(const GenerationContext& ctx, const GenJob& job,
                           std::string_view status);

// Puts the job's prompt card on its canvas into `status` (keeping its provider session id
// unless one is given) and tells the pages with "creative://changed" {jobId, projectId, status,
// threadId, turnKey}, even when the canvas update failed (logged). Nothing at all for a job
// without a turn key, project or thread, or one an agent started.
void update_creative_graph_for_job(const GenerationContext& ctx, const GenJob& job,
                                   std::string_view status,
                                   const std::optional<std::string>& provider_session_id);

}  // namespace qv::core::generation
