// The side record as the restore reads it back, and the checks every record file passes before
// its media is looked for. Pure: no files, no database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"
#include "support/digest.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

// Largest side-record file the scan reads; one byte more is refused unread.
inline constexpr std::uint64_t kMaxRecordFileBytes = 16'777'216;
// Most analyses, tags and prompts one record may carry, each.
inline constexpr std::size_t kMaxRecordListItems = 1'000;

struct SavedAnalysis {
  std::string id;
  std::string kind;
  std::string payload;  // the analysis's JSON as text
  std::optional<std::string> provider;
  std::optional<std::int64_t> created_at;
  static constexpr auto json_record = json::record(
      {.name = "SavedAnalysis"}, json::field("id", &SavedAnalysis::id),
      json::field("kind", &SavedAnalysis::kind), json::field("payload", &SavedAnalysis::payload),
      json::field("provider", &SavedAnalysis::provider),
      json::field("created_at", &SavedAnalysis::created_at));
};

struct SavedTag {
  std::string name;
  std::optional<std::string> color;
  static constexpr auto json_record =
      json::record({.name = "SavedTag"}, json::field("name", &SavedTag::name),
                   json::field("color", &SavedTag::color));
};

struct SavedPrompt {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> source_model;
  std::optional<std::string> role;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  static constexpr auto json_record = json::record(
      {.name = "SavedPrompt"}, json::field("id", &SavedPrompt::id),
      json::field("title", &SavedPrompt::title), json::field("body", &SavedPrompt::body),
      json::field("kind", &SavedPrompt::kind),
      json::field("source_model", &SavedPrompt::source_model),
      json::field("role", &SavedPrompt::role), json::field("created_at", &SavedPrompt::created_at),
      json::field("updated_at", &SavedPrompt::updated_at));
};

// The asset row of a side record, read by member name; every member but `id` and `name` may be
// absent. (The writer carries only some of them; a record from elsewhere may carry all.)
struct RecordAsset {
  std::string id;
  std::string name;
  std::optional<std::string> ext;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration;
  std::optional<std::string> phash;
  std::optional<std::string> colors;
  std::optional<std::int64_t> rating;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> folder_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::string> generation_session_id;
  std::int64_t reference_count = 0;
  bool library_hidden = false;
  static constexpr auto json_record = json::record(
      {.name = "Asset", .array_form = false}, json::field("id", &RecordAsset::id),
      json::field("name", &RecordAsset::name), json::field("ext", &RecordAsset::ext),
      json::field("origin_path", &RecordAsset::origin_path),
      json::field("store_path", &RecordAsset::store_path),
      json::field("thumb_path", &RecordAsset::thumb_path), json::field("size", &RecordAsset::size),
      json::field("width", &RecordAsset::width), json::field("height", &RecordAsset::height),
      json::field("duration", &RecordAsset::duration), json::field("phash", &RecordAsset::phash),
      json::field("colors", &RecordAsset::colors), json::field("rating", &RecordAsset::rating),
      json::field("source", &RecordAsset::source),
      json::field("source_url", &RecordAsset::source_url),
      json::field("folder_id", &RecordAsset::folder_id),
      json::field("created_at", &RecordAsset::created_at),
      json::field("file_mtime", &RecordAsset::file_mtime),
      json::field("generation_session_id", &RecordAsset::generation_session_id),
      json::field("reference_count", &RecordAsset::reference_count, json::kDefault),
      json::field("library_hidden", &RecordAsset::library_hidden, json::kDefault));
};

// A side record as the restore reads it. Members not declared here are ignored at every level.
struct Record {
  std::uint32_t version = 0;
  std::string file;
  std::string sha256;
  RecordAsset asset;
  std::vector<SavedAnalysis> analyses;
  std::vector<SavedTag> tags;
  std::vector<SavedPrompt> prompts;
  static constexpr auto json_record =
      json::record({.name = "Record"}, json::field("version", &Record::version),
                   json::field("file", &Record::file), json::field("sha256", &Record::sha256),
                   json::field("asset", &Record::asset), json::field("analyses", &Record::analyses),
                   json::field("tags", &Record::tags), json::field("prompts", &Record::prompts));
};

using digest::sha256_hex;

// The typed record from a parsed side record; a reader failure is Other "json: <message>".
Result<Record> read_creative_record(const nlohmann::json& value);

// The checks every record file passes before its media is looked for, from its raw bytes: the
// record, or the refusal text the preview shows ("资料文件超过 16 MB，未读取", "json: ...", the
// deleted-asset, missing-fingerprint, invalid-identity, analysis and tag-name texts).
struct RecordCheck {
  std::optional<Record> record;
  std::string refusal;  // set when `record` is not
};
RecordCheck check_record_bytes(std::string_view bytes);

}  // namespace qv::core::file_workspace
