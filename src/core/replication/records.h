// The replication records as this code reads and writes them. A record stays a JSON document on
// disk and on its way to the pages (keys this version does not know are kept as written); these
// declarations name the members the code looks at, and the records it makes.
//
// Reading is lenient, as records come from other versions and hand edits: a member that is
// missing or of another type reads as empty (its default), and a document that is no object at
// all reads as a record with every member empty. Members that some reader copies on as they are
// stored are kept as JSON values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_read.h"
#include "support/json_record.h"
#include "support/json_write.h"

namespace qv::core::replication {

// ---- declaring and reading -------------------------------------------------------------------

constexpr ::qv::json::RecordOptions lenient_record(std::string_view name) {
  return {.name = name, .array_form = false};
}

// A member that read_record fills when the document holds a value of its type.
template <class T, class M>
constexpr auto lenient(std::string_view key, M T::*member) {
  return ::qv::json::field(key, member, ::qv::json::kDefault);
}

// The declared members of `document`, each read on its own: a missing member, or one whose
// value does not read as the member's type, keeps the member's default. Never fails.
template <class T>
T read_record(const nlohmann::json& document) {
  T out{};
  if (!document.is_object()) return out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto it = document.find(f.key);
              if (it == document.end()) return;
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              M value{};
              std::string ignored;
              if (::qv::json::JsonReader<M>::read(*it, value, ignored)) {
                out.*(f.member) = std::move(value);
              }
            }(),
            ...);
      },
      T::json_record.fields);
  return out;
}

// The record as a document, members in ascending key order as the store writes them.
template <class T>
nlohmann::json record_document(const T& record) {
  return nlohmann::json(::qv::json::write_json(record));
}

// The text of a member kept as stored, or the empty text when it is no text.
inline std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Page data that names a record by its `id`.
struct RecordRequest {
  std::string id;
  static constexpr auto json_record =
      ::qv::json::record(lenient_record("RecordRequest"), lenient("id", &RecordRequest::id));
};

// ---- stored records ----------------------------------------------------------------------------

// What the store itself looks at in a record of any kind.
struct RecordHead {
  std::string id;
  std::string kind;  // "reference", "case", "douyin"; empty for jobs
  std::string project_id;
  std::string state;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("RecordHead"), lenient("id", &RecordHead::id),
      lenient("kind", &RecordHead::kind), lenient("projectId", &RecordHead::project_id),
      lenient("state", &RecordHead::state));
};

// A reference video copied into its record's folder.
struct ReferenceRecord {
  std::string id;
  std::string kind;  // "reference"
  std::string project_id;
  std::string name;
  nlohmann::json duration;  // seconds as probed; sent on to the analysis as stored
  std::optional<std::string> source_asset_id;
  std::string path;
  std::string hash;
  std::string created_at;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("ReferenceRecord"), lenient("id", &ReferenceRecord::id),
      lenient("kind", &ReferenceRecord::kind), lenient("projectId", &ReferenceRecord::project_id),
      lenient("name", &ReferenceRecord::name), lenient("duration", &ReferenceRecord::duration),
      lenient("sourceAssetId", &ReferenceRecord::source_asset_id),
      lenient("path", &ReferenceRecord::path), lenient("hash", &ReferenceRecord::hash),
      lenient("createdAt", &ReferenceRecord::created_at));
};

// An attempt to fetch a reference video from a Douyin share text.
struct DouyinRecord {
  std::string id;
  std::string kind;  // "douyin"
  std::string project_id;
  nlohmann::json case_id;  // as the page sent it; null for none
  // Both copied on to the reference video as stored.
  nlohmann::json source_url;
  nlohmann::json share_text;
  std::string state;
  std::string created_at;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("DouyinRecord"), lenient("id", &DouyinRecord::id),
      lenient("kind", &DouyinRecord::kind), lenient("projectId", &DouyinRecord::project_id),
      lenient("caseId", &DouyinRecord::case_id), lenient("sourceUrl", &DouyinRecord::source_url),
      lenient("shareText", &DouyinRecord::share_text), lenient("state", &DouyinRecord::state),
      lenient("createdAt", &DouyinRecord::created_at));
};

// A job record (it has no kind): an analyze, rewrite or generate run, its cloud job and results.
struct JobRecord {
  std::string id;
  std::string project_id;
  std::string operation;  // "analyze", "rewrite", "generate"
  std::string state;
  std::string reference_id;
  nlohmann::json remote_task_id;  // sent on to the cloud as stored
  bool submission_pending = false;
  // Sent on to the cloud's rewrite as stored.
  nlohmann::json persona;
  nlohmann::json rules;
  nlohmann::json product;
  std::string analysis;
  std::string rewrite_original_text;
  std::string generation_job_id;
  std::string generation_turn_key;
  std::string output_path;
  std::string output_asset_id;
  // The output's labels; entries that are no text are skipped.
  std::optional<std::vector<nlohmann::json>> tags;
  std::optional<std::vector<nlohmann::json>> scenes;
  std::optional<std::vector<nlohmann::json>> selling_points;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("JobRecord"), lenient("id", &JobRecord::id),
      lenient("projectId", &JobRecord::project_id), lenient("operation", &JobRecord::operation),
      lenient("state", &JobRecord::state), lenient("referenceId", &JobRecord::reference_id),
      lenient("remoteTaskId", &JobRecord::remote_task_id),
      lenient("submissionPending", &JobRecord::submission_pending),
      lenient("persona", &JobRecord::persona), lenient("rules", &JobRecord::rules),
      lenient("product", &JobRecord::product), lenient("analysis", &JobRecord::analysis),
      lenient("rewriteOriginalText", &JobRecord::rewrite_original_text),
      lenient("generationJobId", &JobRecord::generation_job_id),
      lenient("generationTurnKey", &JobRecord::generation_turn_key),
      lenient("outputPath", &JobRecord::output_path),
      lenient("outputAssetId", &JobRecord::output_asset_id), lenient("tags", &JobRecord::tags),
      lenient("scenes", &JobRecord::scenes), lenient("sellingPoints", &JobRecord::selling_points));
};

// How a record of any kind ties to its case and its reference video, as the case list follows
// the links.
struct ReferenceLink {
  std::string id;
  static constexpr auto json_record =
      ::qv::json::record(lenient_record("ReferenceLink"), lenient("id", &ReferenceLink::id));
};
struct RecordLinks {
  std::string id;
  std::string kind;
  std::string operation;  // of a job: "analyze", "rewrite", "generate"
  std::string case_id;
  std::string reference_id;
  std::optional<ReferenceLink> reference;  // the reference a job was made with
  std::string source_analysis_id;
  std::string source_rewrite_id;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("RecordLinks"), lenient("id", &RecordLinks::id),
      lenient("kind", &RecordLinks::kind), lenient("operation", &RecordLinks::operation),
      lenient("caseId", &RecordLinks::case_id), lenient("referenceId", &RecordLinks::reference_id),
      lenient("reference", &RecordLinks::reference),
      lenient("sourceAnalysisId", &RecordLinks::source_analysis_id),
      lenient("sourceRewriteId", &RecordLinks::source_rewrite_id));
};

}  // namespace qv::core::replication
