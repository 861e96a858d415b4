#include "core/folder_classification/record_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::folder_classification {

namespace {
using nlohmann::ordered_json;

constexpr std::string_view kDamaged = "分类记录损坏，原文件已保留：";
constexpr std::string_view kBadAssociation = "分类记录包含无效路径或标签关联";

// The record's own JSON forms, strict where the generic records are lenient: objects stay
// objects, a tag pair is exactly two strings, an observation exactly three values.
struct LabelEntry {
  labels::Label label;
};

struct PictureEntry {
  std::string id;
  std::string path;
  std::string fingerprint;
  std::vector<TagPair> tags;
  std::vector<std::string> rejected;
  std::optional<Observation> observation;
  static constexpr auto json_record = json::record(
      {.name = "Picture", .array_form = false}, json::field("id", &PictureEntry::id),
      json::field("path", &PictureEntry::path),
      json::field("fingerprint", &PictureEntry::fingerprint),
      json::field("tags", &PictureEntry::tags), json::field("rejected", &PictureEntry::rejected),
      json::field("observation", &PictureEntry::observation));
};

struct RecordEntry {
  std::uint32_t version = 0;
  bool recursive = false;
  std::vector<LabelEntry> labels;
  std::vector<PictureEntry> pictures;
  static constexpr auto json_record = json::record(
      {.name = "Record", .array_form = false}, json::field("version", &RecordEntry::version),
      json::field("recursive", &RecordEntry::recursive),
      json::field("labels", &RecordEntry::labels), json::field("pictures", &RecordEntry::pictures));
};

}  // namespace
}  // namespace qv::core::folder_classification

namespace qv::json {

template <>
struct JsonReader<core::folder_classification::TagPair> {
  static bool read(const nlohmann::json& v, core::folder_classification::TagPair& out,
                   std::string& error) {
    if (!v.is_array()) {
      error = invalid_type(v, "a tuple of size 2");
      return false;
    }
    if (v.size() != 2) {
      error = invalid_length(v.size(), "a tuple of size 2");
      return false;
    }
    return JsonReader<std::string>::read(v[0], out.label_id, error) &&
           JsonReader<std::string>::read(v[1], out.origin, error);
  }
};

template <>
struct JsonReader<core::folder_classification::Observation> {
  static bool read(const nlohmann::json& v, core::folder_classification::Observation& out,
                   std::string& error) {
    if (!v.is_array()) {
      error = invalid_type(v, "a tuple of size 3");
      return false;
    }
    if (v.size() != 3) {
      error = invalid_length(v.size(), "a tuple of size 3");
      return false;
    }
    return JsonReader<std::string>::read(v[0], out.model, error) &&
           JsonReader<std::string>::read(v[1], out.description, error) &&
           JsonReader<std::int64_t>::read(v[2], out.created_at, error);
  }
};

template <>
struct JsonReader<core::folder_classification::LabelEntry> {
  static bool read(const nlohmann::json& v, core::folder_classification::LabelEntry& out,
                   std::string& error) {
    if (!v.is_object()) {
      error = invalid_type(v, "struct Label");
      return false;
    }
    if (auto p = v.find("provenance"); p != v.end() && !p->is_null() && !p->is_object()) {
      error = invalid_type(*p, "struct LabelProvenance");
      return false;
    }
    return JsonReader<core::labels::Label>::read(v, out.label, error);
  }
};

}  // namespace qv::json

namespace qv::core::folder_classification {

namespace {

bool valid_origin(std::string_view origin) {
  return origin == "manual" || origin == "local" || origin == "legacy";
}

bool valid_dimension(std::string_view d) {
  return d == "type" || d == "mood" || d == "subject" || d == "style" || d == "other";
}

// Plain names separated by "/": nothing absolute, no "." or "..", no backslash, no colon (a
// drive), no empty name and no NUL (which would cut the path short at the system call).
bool valid_picture_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> validate(const Record& r) {
  if (r.version != 1) return "此文件夹分类版本不受支持，请升级应用";
  for (const auto& l : r.labels) {
    if (l.dimension && !valid_dimension(*l.dimension)) {
      return "分类记录包含无效标签维度，原文件已保留";
    }
  }
  std::unordered_set<std::string_view> label_ids, picture_ids, paths;
  for (const auto& l : r.labels) {
    if (!label_ids.insert(l.id).second) return std::string(kBadAssociation);
  }
  for (const auto& p : r.pictures) {
    if (!picture_ids.insert(p.id).second) return std::string(kBadAssociation);
    if (!paths.insert(p.path).second) return std::string(kBadAssociation);
  }
  for (const auto& p : r.pictures) {
    if (!valid_picture_path(p.path)) return std::string(kBadAssociation);
    for (const auto& t : p.tags) {
      if (!label_ids.contains(t.label_id) || !valid_origin(t.origin)) {
        return std::string(kBadAssociation);
      }
    }
    for (const auto& id : p.rejected) {
      if (!label_ids.contains(id)) return std::string(kBadAssociation);
    }
  }
  return std::nullopt;
}

ordered_json picture_json(const Picture& p) {
  std::vector<const TagPair*> tags;
  for (const auto& t : p.tags) tags.push_back(&t);
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagPair* a, const TagPair* b) { return a->label_id < b->label_id; });
  std::vector<std::string> rejected = p.rejected;
  std::stable_sort(rejected.begin(), rejected.end());
  ordered_json pairs = ordered_json::array();
  for (const TagPair* t : tags) pairs.push_back(ordered_json::array({t->label_id, t->origin}));
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  o["path"] = p.path;
  o["fingerprint"] = p.fingerprint;
  o["tags"] = std::move(pairs);
  o["rejected"] = ordered_json(rejected);
  if (p.observation) {
    o["observation"] = ordered_json::array(
        {p.observation->model, p.observation->description, p.observation->created_at});
  } else {
    o["observation"] = nullptr;
  }
  return o;
}

ordered_json record_json(const Record& r) {
  ordered_json labels_json = ordered_json::array();
  for (const auto& l : r.labels) labels_json.push_back(json::write_json(l));
  ordered_json pictures = ordered_json::array();
  for (const auto& p : r.pictures) pictures.push_back(picture_json(p));
  ordered_json o = ordered_json::object();
  o["version"] = r.version;
  o["recursive"] = r.recursive;
  o["labels"] = std::move(labels_json);
  o["pictures"] = std::move(pictures);
  return o;
}

}  // namespace

std::expected<Record, std::string> parse_folder_record(std::string_view bytes) {
  auto value = json::parse_json(bytes, {.duplicate_keys = json::DuplicateKeys::kRefuse});
  if (!value) return std::unexpected(std::string(kDamaged) + value.error());
  auto entry = json::read_json<RecordEntry>(*value);
  if (!entry) return std::unexpected(std::string(kDamaged) + entry.error());
  Record record;
  record.version = entry->version;
  record.recursive = entry->recursive;
  record.labels.reserve(entry->labels.size());
  for (auto& l : entry->labels) record.labels.push_back(std::move(l.label));
  record.pictures.reserve(entry->pictures.size());
  for (auto& p : entry->pictures) {
    record.pictures.push_back(Picture{std::move(p.id), std::move(p.path), std::move(p.fingerprint),
                                      std::move(p.tags), std::move(p.rejected),
                                      std::move(p.observation)});
  }
  if (auto bad = validate(record)) return std::unexpected(std::move(*bad));
  return record;
}

std::expected<std::string, std::string> write_folder_record_text(const Record& record) {
  return json::write_pretty(record_json(record));
}

ordered_json folder_record_json(const Record& record) { return record_json(record); }

}  // namespace qv::core::folder_classification
