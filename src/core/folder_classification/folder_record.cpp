#include "core/folder_classification/folder_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/folder_classification/folder_records.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/paths_text.h"
#include "support/unique_fd.h"

namespace qv::core::folder_classification {

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kDamaged = "分类记录损坏，原文件已保留：";
constexpr std::string_view kTooLarge = "分类记录超过大小限制";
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

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path record_folder(const fs::path& storage_root) { return storage_root / ".quorvelle"; }

fs::path record_file(const fs::path& storage_root) {
  return record_folder(storage_root) / "classification.json";
}

fs::path folder_storage_root(const fs::path& folder, const std::optional<fs::path>& base) {
  if (base) {
    fs::path copy = folder_record_path(folder, *base);
    if (is_regular_file_followed(record_file(copy))) return copy;
  }
  return folder;
}

bool has_folder_record(const fs::path& folder, const std::optional<fs::path>& base) {
  return is_regular_file_followed(record_file(folder_storage_root(folder, base)));
}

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

std::expected<Record, std::string> read_folder_record(const fs::path& storage_root) {
  const fs::path file = record_file(storage_root);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return Record{};
    return std::unexpected("无法读取文件夹分类记录：" + IoError::from_errno(err).display());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno).display());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return std::unexpected(std::string(kTooLarge));
  }
  // Bounded at one byte past the cap: a file that grows while it is read cannot pass.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (have > kMaxRecordBytes) break;
      bytes.resize(std::min<std::size_t>(kMaxRecordBytes + 1, bytes.size() * 2 + 65536));
    }
    auto got = files::read_up_to(fd.get(), bytes.data() + have, bytes.size() - have);
    if (!got) return std::unexpected(io_text(got.error()));
    if (*got == 0) break;
    have += *got;
  }
  if (have > kMaxRecordBytes) return std::unexpected(std::string(kTooLarge));
  bytes.resize(have);
  return parse_folder_record(bytes);
}

std::expected<FolderRecordView, std::string> open_folder_record(
    const fs::path& path, const std::optional<fs::path>& base) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  if (!fs::is_directory(canonical, ec)) return std::unexpected(std::string("请选择文件夹"));
  for (fs::path a = canonical;; a = a.parent_path()) {
    if (has_folder_record(a, base)) {
      const fs::path storage = folder_storage_root(a, base);
      auto record = read_folder_record(storage);
      if (!record) return std::unexpected(std::move(record).error());
      // Only the nearest record counts: a non-recursive one above hides everything higher up.
      if (a == canonical || record->recursive) {
        return FolderRecordView{text::path_text(a), std::move(*record),
                                storage == a ? "folder" : "local"};
      }
      break;
    }
    if (a == a.parent_path() || a.parent_path().empty()) break;
  }
  return FolderRecordView{text::path_text(canonical), Record{}, "folder"};
}

std::expected<std::string, std::string> write_folder_record_text(const Record& record) {
  return json::write_pretty(record_json(record));
}

ordered_json folder_record_view_json(const FolderRecordView& view) {
  ordered_json o = ordered_json::object();
  o["root"] = view.root;
  o["record"] = record_json(view.record);
  o["storage"] = view.storage;
  return o;
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder reads as an empty last name.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string io_text(const AppError& error) {
  if (const IoError* io = error.io_error()) return io->display();
  return format_app_error(error);
}

}  // namespace qv::core::folder_classification
