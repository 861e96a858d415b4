// The text of a folder's classification record: the records it holds, the strict reader with its
// validation, and the writer. Pure: no files, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels/label_records.h"

namespace qv::core::folder_classification {

// Larger record files are refused when read and never written.
inline constexpr std::uint64_t kMaxRecordBytes = 33'554'432;

struct TagPair {
  std::string label_id;
  std::string origin;  // "manual", "local" or "legacy"
  friend bool operator==(const TagPair&, const TagPair&) = default;
};

struct Observation {
  std::string model;
  std::string description;
  std::int64_t created_at = 0;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct Picture {
  std::string id;           // the picture's asset id in the store's database
  std::string path;         // relative to the owning folder, names separated by "/"
  std::string fingerprint;  // SHA-256 of the content, lowercase hex
  std::vector<TagPair> tags;
  std::vector<std::string> rejected;
  std::optional<Observation> observation;
  friend bool operator==(const Picture&, const Picture&) = default;
};

struct Record {
  std::uint32_t version = 1;
  bool recursive = false;
  std::vector<labels::Label> labels;
  std::vector<Picture> pictures;
  friend bool operator==(const Record&, const Record&) = default;
};

// Whether `path` is a picture path a record may hold: plain names separated by "/", none of them
// empty, "." or "..", and no backslash, colon or NUL.
bool valid_picture_path(std::string_view path);

// Parses one record (only white space may follow it; a key given twice, a missing key or a
// value of the wrong type is damaged) and validates it: version, dimensions, then ids, paths and
// associations. The first failure is the text the user sees.
std::expected<Record, std::string> parse_folder_record(std::string_view bytes);

// The record's text as the store writes it: two-space indent, keys in the format's order, tag
// pairs and rejected ids sorted by label id, no final line end. Fails only on text that is not
// valid UTF-8 (the writer's message).
std::expected<std::string, std::string> write_folder_record_text(const Record& record);
// The record as that JSON value.
nlohmann::ordered_json folder_record_json(const Record& record);

}  // namespace qv::core::folder_classification
