// The record file of one local video job: who started it, for which project and input, and how
// far it got with ComfyUI. It is written before each step ComfyUI could observe, so a job can be
// resumed after a restart and is never submitted twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/comfy/workflow.h"
#include "support/app_error.h"
#include "support/file_env.h"
#include "support/json_record.h"

namespace qv::core::comfy {

inline constexpr std::string_view kJobFolderName = "comfy-video";
inline constexpr std::string_view kRequestIdKey = "quorvelle_request_id";

struct Record {
  std::string account;
  std::string project;
  Input input;
  std::optional<std::string> prompt_id;
  bool submitted = false;
  std::optional<std::string> asset_id;
  std::optional<std::string> failure;
  bool cancelled = false;
  std::optional<std::uint64_t> elapsed_ms;
  // The canvas card the run was started from, where its video is placed; absent in records of
  // runs started without one.
  std::optional<std::string> node;
  static constexpr auto json_record = json::record(
      {.name = "Record"}, json::field("account", &Record::account),
      json::field("project", &Record::project), json::field("input", &Record::input),
      json::field("prompt_id", &Record::prompt_id), json::field("submitted", &Record::submitted),
      json::field("asset_id", &Record::asset_id), json::field("failure", &Record::failure),
      json::field("cancelled", &Record::cancelled, json::kDefault),
      json::field("elapsed_ms", &Record::elapsed_ms),
      json::field("node", &Record::node, json::kOmitWhenEmpty));
  friend bool operator==(const Record&, const Record&) = default;
};

// The request id's canonical form (36 lower-case hyphenated characters), or nothing when the
// text does not parse as a UUID.
std::optional<std::string> canonical_request_id(std::string_view text);

// library root / comfy-video / <request id>.json
std::filesystem::path comfy_job_record_path(const std::filesystem::path& library_root,
                                            std::string_view request_id);

// Replaces the record whole with its text (pretty JSON, two blanks per level, declared member
// order, nulls written): the text goes to the sibling "<id>.tmp", which is fsynced and
// renamed over the record, and then the folder is fsynced, so a power loss leaves the old or
// the new record, never an empty or torn one, through `env`. Io on failure; the old record
// stays.
Result<void> write_comfy_job_record(files::FileEnv& env, const std::filesystem::path& path,
                                    const Record& record);

// Parses a record file's bytes. Unknown keys are skipped; missing required keys and keys given
// twice fail with Other "json: ...".
Result<Record> read_comfy_job_record(std::string_view bytes);

struct StoredRecord {
  std::string request_id;
  Record record;
};

// Every readable record in library root / comfy-video, by request id; a file that does not parse
// (or is not named by a request id) is skipped. Io when the folder exists but cannot be listed.
Result<std::vector<StoredRecord>> list_comfy_job_records(const std::filesystem::path& library_root);

// True when a ComfyUI queue or history entry (an array whose element 3 is the prompt's extra
// data) was submitted with exactly this request id.
bool read_comfy_request_id(const nlohmann::json& entry, std::string_view request_id);

}  // namespace qv::core::comfy
