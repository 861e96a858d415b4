/*
 * Turns the status record into JSON, sends it as the progress event and makes the small status
 * changes that accompany a run. The report functions go through publish, which changes the record
 * under its lock and emits a copy after unlocking. Recording a finished asset changes the stored
 * record without emitting, while reading the status fills in a private copy and leaves the stored
 * one alone.
 */
#include "core/local_classification/local_classifier.h"

#include <exception>

#include "core/assets/asset.h"
#include "core/assets/asset_queries.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/local_classification/classification_task.h"
#include "support/json_append.h"
#include "support/json_value.h"
#include "support/json_write.h"

namespace qv::core::local_classification {

std::expected<std::string, std::string> classification_status_json(const ClassifierStatus& status) {
  // Appended straight from the record: the record can carry a judge's reply of 100 KB, and a
  // tree of values would cost a publication several times its text.
  std::string text;
  text.reserve(4096);
  json::append_record(text, status);
  // The check covers the finished text, so one bad byte from any field rejects the whole record,
  // and no progress event goes out while that field keeps it.
  if (json::first_invalid_utf8(text) != std::string::npos) {
    return std::unexpected("the classification status holds text that is not UTF-8");
  }
  return text;
}

std::shared_ptr<LocalClassifier> new_local_classifier(std::filesystem::path model_dir) {
  // The cell has shared ownership of its own, so a holder of status_cell() can outlive the
  // classifier and still use the record.
  return std::make_shared<LocalClassifier>(std::move(model_dir), std::make_shared<StatusCell>());
}

ClassifierStatus clone_classification_status(const ClassifierStatus& status) { return status; }

Result<void> emit_local_classification_progress(ClassifierEvents& events,
                                                const ClassifierStatus& status) {
  auto text = classification_status_json(status);
  if (!text) return fail(other_error(text.error()));
  // An exception from the emitter becomes an ordinary failure here; otherwise it would pass
  // through publish, which drops only the returned result, and end the caller's work.
  try {
    events.emit(core::events::kClassificationProgress, json::raw_json(*text));
  } catch (const std::exception& e) {
    return fail(other_error(e.what()));
  }
  return {};
}

void announce(ClassifierEvents& events, std::string_view event) {
  try {
    events.emit(event, nullptr);
  } catch (const std::exception&) {
    // Nothing retries an announcement; the next one says the same.
  }
}

void report_global_preparation(LocalClassifier& classifier, ClassifierEvents& events,
                               std::string_view text) {
  publish(classifier, events, [&](ClassifierStatus& s) { s.message = text; });
}

void report_vector_model_loading(LocalClassifier& classifier, ClassifierEvents& events) {
  publish(classifier, events, [](ClassifierStatus& s) { s.message = "正在加载向量匹配模型"; });
}

void report_vector_load_failure(LocalClassifier& classifier, ClassifierEvents& events,
                                std::string_view failure) {
  publish(classifier, events, [&](ClassifierStatus& s) {
    // Both steps run under one lock, so no copy can show the prefix without the failure text.
    s.message = "向量模型加载失败，本轮回退内置视觉判断：";
    s.message += failure;
  });
}

void report_gpu_components_download(LocalClassifier& classifier, ClassifierEvents& events,
                                    std::uint64_t done, std::uint64_t total) {
  // The four fields change together, so a reader never sees a new byte count beside an old total
  // or phase.
  publish(classifier, events, [&](ClassifierStatus& s) {
    s.phase = "downloading";
    s.message = "正在补充 NVIDIA GPU 加速组件（约 645 MB）";
    s.download_done = done;
    s.download_total = total;
  });
}

void collect_pipeline_results(LocalClassifier& classifier, db::Database& db,
                              std::string_view asset_id, std::optional<std::string> note) {
  // Reads first: the status lock is never held across the database.
  std::optional<assets::Asset> asset;
  if (auto found = assets::get_asset(db, asset_id); found) asset = std::move(*found);
  std::vector<std::string> tags;
  if (asset && !note) {
    // A failed tag read is dropped: the result then looks like that of an asset without tags, and
    // no error is recorded.
    if (auto entries = assets::list_asset_tags_blocking(db, asset_id); entries) {
      for (auto& e : *entries) tags.push_back(std::move(e.name));
    }
  }
  classifier.status().with([&](ClassifierStatus& s) {
    RecentResult result;
    // When the run has just raised done from 6 to 7, this asset gets sequence 7 and position 7.
    result.sequence = s.done;
    result.asset.id = std::string(asset_id);
    result.asset.name = asset ? asset->name : "素材已移除";
    result.asset.thumb_path = asset ? asset->thumb_path : std::nullopt;
    result.asset.position = s.done;
    result.tags = std::move(tags);
    result.error = std::move(note);
    push_bounded(s.recent_results, std::move(result));
  });
}

Result<ClassifierStatus> read_local_classification_status(LocalClassifier& classifier,
                                                          db::Database& db, const ModelPack* pack) {
  // The lock is released once the copy is made, so the model folder checks and the database read
  // below do not hold up a publisher.
  ClassifierStatus status = classifier.status().copy();
  const auto plan = pack ? pack->runtime_cpu_plan() : std::nullopt;
  status.supported = plan.has_value();
  status.installed = pack && pack->local_pack_installed(classifier.model_dir());
  status.enabled = QV_TRY(labels::read_local_classification_enabled(db));
  if (status.model.empty()) status.model = labels::kLocalClassifierId;
  status.vector_supported = true;
  status.vector_installed = pack && pack->vector_model_installed(classifier.model_dir());
  // Only a zero total is replaced, so the total of a reported download stays. With a plan size of
  // 10,000,000 the result is 737,504,352 + 10,000,000 = 747,504,352.
  if (status.download_total == 0 && plan) status.download_total = kModelFilesBytes + plan->size;
  return status;
}

}  // namespace qv::core::local_classification
