/*
 * Turns the text of a classification record into a Record and back. Reading passes three gates:
 * the JSON parser, the typed readers filling the entry structs, and validate, which checks the
 * rules that tie labels and pictures together. Writing has two routes that must give the same
 * result: PrettyText for the saved text, and record_json for the JSON value. A new field therefore
 * has to be added to the entry structs, the move into Record and both writers. The writers sort a
 * picture's tags and rejected ids but keep labels and pictures in the order given, and they do not
 * validate.
 */
#include "core/folder_classification/record_format.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_value.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::folder_classification {

namespace {
using nlohmann::ordered_json;

// A prefix: the parser's or reader's own message is appended to it.
constexpr std::string_view kDamaged = "分类记录损坏，原文件已保留：";
// One text for repeated ids or paths, a bad picture path, an unknown label id and an unknown
// origin.
constexpr std::string_view kBadAssociation = "分类记录包含无效路径或标签关联";

// The record's own JSON forms, strict where the generic records are lenient: objects stay
// objects, a tag pair is exactly two strings, an observation exactly three values.
struct LabelEntry {
  // The wrapper gives the label a type of its own, so the stricter reader below applies to records
  // here while the generic reader of labels::Label stays as it is.
  labels::Label label;
};

// Mirrors Picture and adds the JSON description, so the public struct needs no JSON code.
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
  // Starts at 0, which validate refuses, unlike the default of 1 in Record.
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

// The specializations must be declared before parse_folder_record uses read_json on RecordEntry,
// which is why the namespace is closed and opened again around them.
template <>
struct JsonReader<core::folder_classification::TagPair> {
  static bool read(const nlohmann::json& v, core::folder_classification::TagPair& out,
                   std::string& error) {
    if (!v.is_array()) {
      error = invalid_type(v, "a tuple of size 2");
      return false;
    }
    // Indexing a const JSON array past its end is undefined, so the length is settled before v[0]
    // and v[1] are read.
    if (v.size() != 2) {
      error = invalid_length(v.size(), "a tuple of size 2");
      return false;
    }
    // ["l1","manual"] gives label_id "l1" and origin "manual". The && stops at the first failure,
    // so `error` keeps that message. Any string passes as origin here; validate restricts it
    // later.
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
    // ["m","a cat",5] gives model "m", description "a cat" and created_at 5. As with tag pairs,
    // `out` may be partly filled when this returns false.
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
    // The generic label reader is lenient about a record's form, so a provenance that is not an
    // object is refused before it is called. An absent or null provenance passes this test.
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

// The match is exact, case included: "Manual" is refused.
bool valid_origin(std::string_view origin) {
  return origin == "manual" || origin == "local" || origin == "legacy";
}

bool valid_dimension(std::string_view d) {
  return d == "type" || d == "mood" || d == "subject" || d == "style" || d == "other";
}

}  // namespace

// Nothing absolute, no backslash, no colon (a drive), and no NUL (which would cut the path short
// at the system call).
bool valid_picture_path(std::string_view path) {
  if (path.empty()) return false;
  // The length 3 is spelled out because the set contains a NUL, at which a plain C string would
  // end after two characters.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    // For the last name `end` is npos, and substr cuts the overlong count down to what is left.
    // "a/b.png" yields "a", then "b.png", and is accepted. "/a", "a//b" and "a/" each yield an
    // empty name and are refused, which is also how absolute paths are caught.
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// Returns the text of the first broken rule, or nothing when the record holds.
std::optional<std::string> validate(const Record& r) {
  if (r.version != 1) return "此文件夹分类版本不受支持，请升级应用";
  for (const auto& l : r.labels) {
    if (l.dimension && !valid_dimension(*l.dimension)) {
      return "分类记录包含无效标签维度，原文件已保留";
    }
  }
  // The sets hold views into the strings of `r`, which must not change while they are in use.
  // label_ids has to be complete before the tags and rejected ids are looked up in it.
  std::unordered_set<std::string_view> label_ids, picture_ids, paths;
  for (const auto& l : r.labels) {
    if (!label_ids.insert(l.id).second) return std::string(kBadAssociation);
  }
  for (const auto& p : r.pictures) {
    if (!picture_ids.insert(p.id).second) return std::string(kBadAssociation);
    // Paths are compared byte for byte, so "A.png" and "a.png" are two different pictures.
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
  // Pointers are sorted because the record is const and the tags need no copy. The sort is stable,
  // so tags with the same label id keep their order; write_picture must sort in the same way.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagPair* a, const TagPair* b) { return a->label_id < b->label_id; });
  std::vector<std::string> rejected = p.rejected;
  std::stable_sort(rejected.begin(), rejected.end());
  ordered_json pairs = ordered_json::array();
  for (const TagPair* t : tags) pairs.push_back(ordered_json::array({t->label_id, t->origin}));
  // ordered_json keeps keys in the order they are inserted, so the order of these assignments is
  // the order in the output.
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
    // Null is stored instead of leaving the key out, so a picture without an observation has the
    // same six keys as one with it.
    o["observation"] = nullptr;
  }
  return o;
}

ordered_json record_json(const Record& r) {
  ordered_json labels_json = ordered_json::array();
  // Labels use the generic writer, whose keys write_label below repeats by hand.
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
  // A key given twice is refused instead of letting one of the two values win unnoticed.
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
    // The values are matched by position. The id, path and fingerprint are all strings, so
    // swapping two of them, here or in Picture, would still compile.
    record.pictures.push_back(Picture{std::move(p.id), std::move(p.path), std::move(p.fingerprint),
                                      std::move(p.tags), std::move(p.rejected),
                                      std::move(p.observation)});
  }
  // Runs on the finished record, and its text is passed on as it is, without the kDamaged prefix.
  if (auto bad = validate(record)) return std::unexpected(std::move(*bad));
  return record;
}

namespace {

// The record's pretty text written straight from the records: a run saves after every picture,
// and building a tree of values for thousands of pictures first took most of each save. The
// text is the one json::write_pretty gives for folder_record_json.
class PrettyText {
 public:
  explicit PrettyText(std::size_t reserve) { out_.reserve(reserve); }

  // Starts a list or object one level deeper with nothing in it yet. open('{'), key("version") and
  // number(1) give "{", a new line, two spaces and "version": 1 with its key in quotes.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // The depth drops first so that the closing bracket lines up with the line that opened it. With
  // nothing written inside, the bracket follows directly, with no new line.
  void close(char bracket) {
    --depth_;
    if (!first_) line();
    out_ += bracket;
    first_ = false;
  }
  // An empty list is "[]" on its own.
  void empty_list() {
    out_ += "[]";
    first_ = false;
  }
  // Places the comma and line break itself through item(), so callers must not call item() before
  // a key. The value has to be written right after it.
  void key(std::string_view k) {
    item();
    json::append_quoted(out_, k);
    out_ += ": ";
  }
  // In a list the caller calls this before each value; the value methods add no separators
  // themselves.
  void item() {
    if (!first_) out_ += ',';
    line();
    first_ = false;
  }
  void text(std::string_view v) {
    json::append_quoted(out_, v);
    first_ = false;
  }
  // Called with nullopt, it also writes the null for a missing provenance or observation.
  void opt_text(const std::optional<std::string>& v) {
    if (v) {
      text(*v);
    } else {
      out_ += "null";
    }
    first_ = false;
  }
  void number(std::int64_t v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room. It writes no locale separators.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    first_ = false;
  }
  void boolean(bool v) {
    out_ += v ? "true" : "false";
    first_ = false;
  }
  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  void line() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  std::string out_;
  int depth_ = 0;
  // One flag serves all levels. Once a nested list or object closes, the level around it holds at
  // least that one value, so false is right there without remembering the outer state.
  bool first_ = true;
};

// Takes pointers so that sorted ids and tag pairs can be written without copying the strings,
// which must outlive the call.
void write_strings(PrettyText& w, const std::vector<const std::string*>& items) {
  if (items.empty()) return w.empty_list();
  w.open('[');
  for (const std::string* s : items) {
    w.item();
    w.text(*s);
  }
  w.close(']');
}

// The keys and their order must stay those of the generic label writer, or the saved text and
// folder_record_json would differ.
void write_label(PrettyText& w, const labels::Label& l) {
  w.open('{');
  w.key("id");
  w.text(l.id);
  w.key("name");
  w.text(l.name);
  w.key("description");
  w.text(l.description);
  w.key("enabled");
  w.boolean(l.enabled);
  w.key("count");
  w.number(l.count);
  w.key("has_examples");
  w.boolean(l.has_examples);
  w.key("dimension");
  w.opt_text(l.dimension);
  w.key("provenance");
  if (const auto& p = l.provenance) {
    w.open('{');
    w.key("kind");
    w.text(p->kind);
    w.key("asset_id");
    w.opt_text(p->asset_id);
    w.key("asset_name");
    w.opt_text(p->asset_name);
    w.key("reason");
    w.opt_text(p->reason);
    w.key("created_at");
    w.number(p->created_at);
    w.key("preview_hash");
    w.opt_text(p->preview_hash);
    w.close('}');
  } else {
    w.opt_text(std::nullopt);
  }
  w.close('}');
}

void write_picture(PrettyText& w, const Picture& p) {
  w.open('{');
  w.key("id");
  w.text(p.id);
  w.key("path");
  w.text(p.path);
  w.key("fingerprint");
  w.text(p.fingerprint);
  std::vector<const TagPair*> tags;
  tags.reserve(p.tags.size());
  for (const auto& t : p.tags) tags.push_back(&t);
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagPair* a, const TagPair* b) { return a->label_id < b->label_id; });
  w.key("tags");
  if (tags.empty()) {
    w.empty_list();
  } else {
    w.open('[');
    for (const TagPair* t : tags) {
      // Puts the pair on a line of its own; write_strings then spreads it over four lines:
      // bracket, label id, origin, bracket.
      w.item();
      write_strings(w, {&t->label_id, &t->origin});
    }
    w.close(']');
  }
  std::vector<const std::string*> rejected;
  rejected.reserve(p.rejected.size());
  for (const auto& r : p.rejected) rejected.push_back(&r);
  std::stable_sort(rejected.begin(), rejected.end(),
                   [](const std::string* a, const std::string* b) { return *a < *b; });
  w.key("rejected");
  write_strings(w, rejected);
  w.key("observation");
  if (p.observation) {
    w.open('[');
    w.item();
    w.text(p.observation->model);
    w.item();
    w.text(p.observation->description);
    w.item();
    w.number(p.observation->created_at);
    w.close(']');
  } else {
    w.opt_text(std::nullopt);
  }
  w.close('}');
}

}  // namespace

std::expected<std::string, std::string> write_folder_record_text(const Record& record) {
  // A starting size only, as the string grows when needed: 10 labels and 100 pictures reserve 256
  // + 2560 + 51200 = 54016 bytes.
  PrettyText w(256 + record.labels.size() * 256 + record.pictures.size() * 512);
  w.open('{');
  w.key("version");
  w.number(record.version);
  w.key("recursive");
  w.boolean(record.recursive);
  w.key("labels");
  if (record.labels.empty()) {
    w.empty_list();
  } else {
    w.open('[');
    for (const auto& l : record.labels) {
      w.item();
      write_label(w, l);
    }
    w.close(']');
  }
  w.key("pictures");
  if (record.pictures.empty()) {
    w.empty_list();
  } else {
    w.open('[');
    for (const auto& p : record.pictures) {
      w.item();
      write_picture(w, p);
    }
    w.close(']');
  }
  w.close('}');
  // The variable does not hide the namespace in text::is_valid_utf8 below, because name lookup
  // before :: ignores variables.
  std::string text = w.take();
  // The tree writer refused text that is not UTF-8; so does this one, in one pass at the end.
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in a string"));
  // The length is not compared with kMaxRecordBytes here; that limit is left to the caller.
  return text;
}

ordered_json folder_record_json(const Record& record) { return record_json(record); }

}  // namespace qv::core::folder_classification
