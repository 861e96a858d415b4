// The classifier's status record: what the run, the installations and the status command show
// of the engine's work. Its JSON form (compact, 27 keys in the order of the members below) is
// the payload of "local-classification://progress" and the reply of the status command.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::local_classification {

// The longest `recent_results` and `recent_cloud_handoffs` get: the oldest entry goes first.
inline constexpr std::size_t kStatusListLimit = 64;

// One asset as the status shows it.
struct StatusAsset {
  std::string id;
  std::string name;
  std::optional<std::string> thumb_path;
  std::uint64_t position = 0;  // place in the run's list, from 1
  static constexpr auto json_record = json::record(
      {.name = "StatusAsset"}, json::field("id", &StatusAsset::id),
      json::field("name", &StatusAsset::name), json::field("thumb_path", &StatusAsset::thumb_path),
      json::field("position", &StatusAsset::position));
  friend bool operator==(const StatusAsset&, const StatusAsset&) = default;
};

// The asset of a run as the status shows it: its name and thumbnail, or "素材已移除" when it is
// gone or cannot be read. Made outside the coroutines: GCC 12 mishandles aggregates with default
// member initialisers constructed inside one.
inline StatusAsset status_asset(const std::string& id,
                                const Result<std::optional<assets::Asset>>& asset,
                                std::uint64_t position) {
  StatusAsset shown;
  shown.id = id;
  shown.name = "素材已移除";
  shown.position = position;
  if (asset && *asset) {
    shown.name = (*asset)->name;
    shown.thumb_path = (*asset)->thumb_path;
  }
  return shown;
}

// One finished asset of the run.
struct RecentResult {
  std::uint64_t sequence = 0;  // the status's `done` when it was recorded
  StatusAsset asset;
  std::vector<std::string> tags;
  std::optional<std::string> error;  // why nothing was written; none on success
  static constexpr auto json_record = json::record(
      {.name = "RecentResult"}, json::field("sequence", &RecentResult::sequence),
      json::field("asset", &RecentResult::asset), json::field("tags", &RecentResult::tags),
      json::field("error", &RecentResult::error));
  friend bool operator==(const RecentResult&, const RecentResult&) = default;
};

// Floats that are absent or not finite are written as null.
struct QivLabelScore {
  std::string key;
  std::string name;
  std::string description;
  std::optional<double> probability;
  std::optional<bool> selected;
  static constexpr auto json_record =
      json::record({.name = "QivLabelScore"}, json::field("key", &QivLabelScore::key),
                   json::field("name", &QivLabelScore::name),
                   json::field("description", &QivLabelScore::description),
                   json::field("probability", &QivLabelScore::probability),
                   json::field("selected", &QivLabelScore::selected));
  friend bool operator==(const QivLabelScore&, const QivLabelScore&) = default;
};

struct QivReport {
  std::string model;
  std::optional<double> confidence;
  std::optional<bool> no_match;
  std::vector<QivLabelScore> labels;
  std::optional<std::string> error;
  // The judge's reply as received, members in its own order.
  nlohmann::ordered_json response;
  static constexpr auto json_record = json::record(
      {.name = "QivReport"}, json::field("model", &QivReport::model),
      json::field("confidence", &QivReport::confidence),
      json::field("no_match", &QivReport::no_match), json::field("labels", &QivReport::labels),
      json::field("error", &QivReport::error), json::field("response", &QivReport::response));
  friend bool operator==(const QivReport&, const QivReport&) = default;
};

struct QivProgress {
  StatusAsset asset;
  std::optional<QivReport> report;  // none while the judgement is pending
  std::string message;
  static constexpr auto json_record = json::record(
      {.name = "QivProgress"}, json::field("asset", &QivProgress::asset),
      json::field("report", &QivProgress::report), json::field("message", &QivProgress::message));
  friend bool operator==(const QivProgress&, const QivProgress&) = default;
};

// The status record. `supported`, `installed`, `enabled`, `vector_supported` and
// `vector_installed` stay false here (only `vector_installed` after a vector install); the status
// command fills in their real values on its copy.
struct ClassifierStatus {
  std::string run_id;
  std::vector<RecentResult> recent_results;        // oldest first, at most 64
  std::vector<StatusAsset> recent_cloud_handoffs;  // oldest first, at most 64
  std::optional<std::string> folder_root;
  bool global_scope = false;
  std::optional<std::string> project_id;
  bool supported = false;
  bool installed = false;
  bool enabled = false;
  bool busy = false;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  std::uint64_t qiv_done = 0;
  std::uint64_t cloud_running = 0;
  std::uint64_t cloud_queued = 0;
  std::uint64_t download_done = 0;
  std::uint64_t download_total = 0;
  std::string message;
  std::string last_error;
  std::optional<StatusAsset> current_asset;
  std::optional<QivProgress> qiv_progress;
  std::string model;
  std::string acceleration;
  bool vector_supported = false;
  bool vector_installed = false;
  static constexpr auto json_record = json::record(
      {.name = "ClassifierStatus"}, json::field("run_id", &ClassifierStatus::run_id),
      json::field("recent_results", &ClassifierStatus::recent_results),
      json::field("recent_cloud_handoffs", &ClassifierStatus::recent_cloud_handoffs),
      json::field("folder_root", &ClassifierStatus::folder_root),
      json::field("global_scope", &ClassifierStatus::global_scope),
      json::field("project_id", &ClassifierStatus::project_id),
      json::field("supported", &ClassifierStatus::supported),
      json::field("installed", &ClassifierStatus::installed),
      json::field("enabled", &ClassifierStatus::enabled),
      json::field("busy", &ClassifierStatus::busy), json::field("phase", &ClassifierStatus::phase),
      json::field("done", &ClassifierStatus::done), json::field("total", &ClassifierStatus::total),
      json::field("failed", &ClassifierStatus::failed),
      json::field("qiv_done", &ClassifierStatus::qiv_done),
      json::field("cloud_running", &ClassifierStatus::cloud_running),
      json::field("cloud_queued", &ClassifierStatus::cloud_queued),
      json::field("download_done", &ClassifierStatus::download_done),
      json::field("download_total", &ClassifierStatus::download_total),
      json::field("message", &ClassifierStatus::message),
      json::field("last_error", &ClassifierStatus::last_error),
      json::field("current_asset", &ClassifierStatus::current_asset),
      json::field("qiv_progress", &ClassifierStatus::qiv_progress),
      json::field("model", &ClassifierStatus::model),
      json::field("acceleration", &ClassifierStatus::acceleration),
      json::field("vector_supported", &ClassifierStatus::vector_supported),
      json::field("vector_installed", &ClassifierStatus::vector_installed));
  friend bool operator==(const ClassifierStatus&, const ClassifierStatus&) = default;
};

// Appends at the end and drops the oldest entries beyond `kStatusListLimit`.
template <class T>
void push_bounded(std::vector<T>& list, T item) {
  list.push_back(std::move(item));
  if (list.size() > kStatusListLimit) {
    list.erase(list.begin(),
               list.begin() + static_cast<std::ptrdiff_t>(list.size() - kStatusListLimit));
  }
}

// The compact JSON text of the record; a text that is not valid UTF-8 is the writer's error.
std::expected<std::string, std::string> classification_status_json(const ClassifierStatus& status);

}  // namespace qv::core::local_classification
