/*
 * Saves single replication cases and builds the list of a project's cases. A save lays the checked
 * members of a request over the stored or fresh record and writes it only after every check has
 * passed, all under the write lock. The list loads the project's records, sorts them oldest first,
 * works out the reference and the owning case of each, and folds them into one item per case.
 * Made-up cases exist only in the returned list; nothing here stores them.
 */
#include "core/replication/cases.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/replication/records.h"
#include "support/digest.h"
#include "support/unicode.h"

namespace qv::core::replication {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A text member that a request may set, with its limit counted in Unicode scalars, not bytes: a
// title of 100 Chinese characters passes although it takes 300 bytes.
struct TextLimit {
  const char* key;
  std::size_t max;
};
constexpr TextLimit kCaseTexts[] = {{"title", 100},
                                    {"shareText", 8000},
                                    {"analysisText", 50000},
                                    {"rewriteDirection", 8000},
                                    {"persona", 8000},
                                    {"rules", 16000},
                                    {"rewrittenText", 50000},
                                    {"firstFramePrompt", 12000},
                                    {"appliedAnalysisId", 100},
                                    {"appliedRewriteId", 100},
                                    {"workflowId", 100}};

// A frame of the reference chosen for the first frame; its time is kept as sent, so that a whole
// number stays one.
struct FrameReference {
  std::string asset_id;
  std::string name;
  json time;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("FrameReference"), lenient("assetId", &FrameReference::asset_id),
      lenient("name", &FrameReference::name), lenient("time", &FrameReference::time));
};
struct FrameRequest {
  json frame_reference;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("FrameRequest"), lenient("frameReference", &FrameRequest::frame_reference));
};

// What a made-up case takes over from the first record found for it.
struct CaseSource {
  // Optional, so that a record without a title can be told apart and given the default one.
  std::optional<std::string> title;
  json created_at;  // copied as stored
  json updated_at;
  json share_text;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("CaseSource"), lenient("title", &CaseSource::title),
      lenient("createdAt", &CaseSource::created_at), lenient("updatedAt", &CaseSource::updated_at),
      lenient("shareText", &CaseSource::share_text));
};

// A case the list makes up for records that belong to no stored case.
struct MadeUpCase {
  std::string id;
  std::string kind;
  std::string project_id;
  std::string title;
  json created_at;
  json updated_at;
  int step = 1;
  std::string source_method;
  std::string share_text;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("MadeUpCase"), lenient("id", &MadeUpCase::id),
      lenient("kind", &MadeUpCase::kind), lenient("projectId", &MadeUpCase::project_id),
      lenient("title", &MadeUpCase::title), lenient("createdAt", &MadeUpCase::created_at),
      lenient("updatedAt", &MadeUpCase::updated_at), lenient("step", &MadeUpCase::step),
      lenient("sourceMethod", &MadeUpCase::source_method),
      lenient("shareText", &MadeUpCase::share_text));
};

// A case as first saved, before the data's members are merged in.
struct NewCase {
  std::string id;
  std::string kind;
  std::string project_id;
  std::string created_at;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("NewCase"), lenient("id", &NewCase::id), lenient("kind", &NewCase::kind),
      lenient("projectId", &NewCase::project_id), lenient("createdAt", &NewCase::created_at));
};

// What the case list reads of a stored case besides its links.
struct CaseView {
  std::string reference_id;
  std::string share_text;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("CaseView"), lenient("referenceId", &CaseView::reference_id),
      lenient("shareText", &CaseView::share_text));
};

// Accepts only JSON integers from 1 to 4, so 2.5 and the text "2" are refused. Unsigned values are
// compared in their own type first, so a huge one cannot wrap round into the range.
bool is_step(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= 4;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 4;
  return false;
}

// The reference id of a record, following at most two source links among `sorted`.
std::string reference_of(const RecordLinks& record, const std::vector<RecordLinks>& sorted) {
  const RecordLinks* current = &record;
  // The record itself is looked at with links at 0 and its sources at 1 and 2, so three records at
  // most. The bound also ends the walk when records name each other as their source.
  for (int links = 0;; ++links) {
    if (current->kind == "reference") return current->id;
    if (!current->reference_id.empty()) return current->reference_id;
    if (current->reference && !current->reference->id.empty()) return current->reference->id;
    // The analysis link wins over the rewrite link when a record has both.
    const std::string& source = current->source_analysis_id.empty() ? current->source_rewrite_id
                                                                    : current->source_analysis_id;
    if (source.empty() || links == 2) return {};
    auto it = std::find_if(sorted.begin(), sorted.end(),
                           [&](const RecordLinks& r) { return r.id == source; });
    if (it == sorted.end()) return {};
    current = &*it;
  }
}

// The same project and reference give the same id each time, so all loose records about one
// reference meet in one made-up case and its id stays stable between listings. Project "p1" and
// reference "r9" hash the text "replication-case:p1:r9"; the first 32 of the 64 hex digits are
// kept.
std::string synthetic_case_id(std::string_view project_id, std::string_view reference) {
  std::string seed = "replication-case:";
  seed += project_id;
  seed += ':';
  seed += reference;
  return digest::sha256_hex(seed).substr(0, 32);
}

// Starts at step 1 with an empty share text; the list fills in the share text later from a record
// of kind "douyin".
json synthetic_case(const std::string& id, std::string_view project_id, const CaseSource& source) {
  return record_document(MadeUpCase{.id = id,
                                    .kind = "case",
                                    .project_id = std::string(project_id),
                                    .title = source.title.value_or("视频复刻"),
                                    .created_at = source.created_at,
                                    .updated_at = source.updated_at,
                                    .step = 1,
                                    .source_method = "douyin",
                                    .share_text = ""});
}

}  // namespace

Result<json> load_replication_case(const fs::path& root, std::string_view id,
                                   std::string_view project_id) {
  auto record = QV_TRY(load_record_for_project(root, id, project_id));
  if (read_record<RecordHead>(record).kind != "case") return fail(AppError::other("不是复刻任务"));
  return record;
}

Result<json> parse_frame_reference(const json& data) {
  const json frame = read_record<FrameRequest>(data).frame_reference;
  if (frame.is_null()) return json(nullptr);
  QV_TRY(check_text_length(frame, "assetId", 100));
  QV_TRY(check_text_length(frame, "name", 300));
  auto checked = read_record<FrameReference>(frame);
  if (!checked.time.is_number()) return fail(AppError::other("截帧时间无效"));
  const double t = checked.time.get<double>();
  // Both ends count: 0 and 120 pass, 120.5 fails. Only this check uses the double; the result
  // carries the number as it was sent.
  if (!std::isfinite(t) || t < 0 || t > 120) return fail(AppError::other("截帧时间无效"));
  return record_document(checked);
}

Result<json> save_replication_case(const RecordStore& store, std::string_view project_id,
                                   const json& data) {
  const std::string id = read_record<RecordRequest>(data).id;
  auto folder = QV_TRY(check_replication_record_id(store.root, id));
  // Held from the load to the write, so that two saves of one case cannot both start from the same
  // stored state and lose one of the changes.
  std::lock_guard lock(store.shared->write_lock());
  json base;
  std::error_code ec;
  if (fs::exists(folder / "record.json", ec)) {
    // Loading through the kind check makes an id already used by another kind of record fail
    // instead of being overwritten.
    base = QV_TRY(load_replication_case(store.root, id, project_id));
  } else {
    // The id, kind, project and creation time are set here and never copied from the request
    // below, so later saves keep the stored values.
    base = record_document(NewCase{.id = id,
                                   .kind = "case",
                                   .project_id = std::string(project_id),
                                   .created_at = now_rfc3339(*store.clock)});
  }
  // Only the listed members are taken from the request. An absent one leaves the stored value
  // alone; a null one is refused as not being text, so clearing a text means sending an empty
  // string.
  for (const auto& [key, max] : kCaseTexts) {
    const json* v = raw_field(data, key);
    if (v == nullptr) continue;
    // The type test must come first, because get_ref throws on a value that is not a string.
    if (!v->is_string() || text::scalar_count(v->get_ref<const std::string&>()) > max) {
      return fail(AppError::other(std::string(key) + " 格式或长度无效"));
    }
    base[key] = *v;
  }
  if (const json* step = raw_field(data, "step"); step != nullptr) {
    if (!is_step(*step)) return fail(AppError::other("任务步骤无效"));
    base["step"] = *step;
  }
  if (const json* method = raw_field(data, "sourceMethod"); method != nullptr) {
    if (!method->is_string() || (*method != "douyin" && *method != "local" && *method != "library"))
      return fail(AppError::other("获取途径无效"));
    base["sourceMethod"] = *method;
  }
  if (const json* ref = raw_field(data, "referenceId"); ref != nullptr) {
    // Binding goes one way: once the case has a non-empty reference id, a request may only repeat
    // it, and even null is refused.
    const json* current = raw_field(base, "referenceId");
    if (current != nullptr && current->is_string() && !current->get<std::string>().empty()) {
      if (*ref != *current) {
        return fail(AppError::other("一个复刻任务只绑定一个视频，请新建任务"));
      }
    }
    // Reached only while the case is still unbound, so null never removes a reference.
    if (ref->is_null()) {
      base["referenceId"] = nullptr;
    } else if (ref->is_string()) {
      // The record must load for this project and be a reference before its id is stored. A
      // request that repeats the bound id goes through this check again.
      auto reference =
          QV_TRY(load_record_for_project(store.root, ref->get<std::string>(), project_id));
      if (read_record<RecordHead>(reference).kind != "reference") {
        return fail(AppError::other("参考视频无效"));
      }
      base["referenceId"] = *ref;
    } else {
      return fail(AppError::other("参考视频无效"));
    }
  }
  // An absent member keeps the stored frame, while an explicit null replaces it with null.
  if (raw_field(data, "frameReference") != nullptr) {
    base["frameReference"] = QV_TRY(parse_frame_reference(data));
  }
  // Until the write below, all changes sit in a local copy, so a request refused at any check
  // leaves the stored case as it was.
  base["updatedAt"] = now_rfc3339(*store.clock);
  QV_TRY(write_record_atomically(store, base));
  return base;
}

void sort_by_created_at(std::vector<json>& records, bool newest_first) {
  // Each record is read once, not at every comparison.
  std::vector<std::pair<std::string, json>> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) {
    // The std::move is only a cast; the record is emptied inside emplace_back, after its key has
    // been read.
    keyed.emplace_back(text_of(read_record<CaseSource>(r).created_at), std::move(r));
  }
  // The keys are compared as text, which follows time as long as the timestamps share one format
  // and offset. Strict comparison in both directions keeps records with equal keys in their
  // incoming order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return newest_first ? a.first > b.first : a.first < b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) records[i] = std::move(keyed[i].second);
}

Result<std::vector<json>> load_project_records(const fs::path& root, std::string_view project_id) {
  std::vector<json> records;
  for (const auto& id : QV_TRY(list_record_ids(root))) {
    auto record = load_record_for_project(root, id, project_id);
    // A record that does not load for this project is skipped without an error; only a failure to
    // list the ids fails the whole call.
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

Result<json> list_replication_cases(const fs::path& root, const ReplicationShared& shared,
                                    std::string_view project_id) {
  auto records = QV_TRY(load_project_records(root, project_id));
  // The passes below rely on this order: where a later record overwrites an earlier one, the
  // newest wins.
  sort_by_created_at(records, /*newest_first=*/false);

  std::vector<RecordLinks> links;
  links.reserve(records.size());
  for (const auto& r : records) links.push_back(read_record<RecordLinks>(r));
  // The vectors records, links and references share their indexes, so none of them may be
  // reordered or filtered on its own from here on.
  std::vector<std::string> references;
  references.reserve(records.size());
  for (const auto& l : links) references.push_back(reference_of(l, links));

  std::map<std::string, std::string> owner_of_reference;
  for (const auto& l : links) {
    if (l.kind == "case" && !l.reference_id.empty()) owner_of_reference[l.reference_id] = l.id;
  }
  // Runs after the stored cases have claimed their references, so an explicit case id outranks
  // such a claim. If case A is bound to R but an analysis of R names case B, records of R without
  // a case id go to B.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!links[i].case_id.empty() && !references[i].empty())
      owner_of_reference[references[i]] = links[i].case_id;
  }

  // Stored cases go in before any other record, so the loop below makes up a case only for an id
  // that has no stored one.
  std::map<std::string, json> cases;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (links[i].kind == "case") cases[links[i].id] = records[i];
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    const RecordLinks& l = links[i];
    if (l.kind == "case") continue;
    const std::string& reference = references[i];
    // The case is chosen in steps: the record's own case id, then the owner of its reference, then
    // an id derived from the reference. A record without a reference derives it from its own id
    // and so gets a case to itself.
    std::string case_id = l.case_id;
    if (case_id.empty() && !reference.empty()) {
      if (auto it = owner_of_reference.find(reference); it != owner_of_reference.end())
        case_id = it->second;
    }
    if (case_id.empty()) {
      case_id = synthetic_case_id(project_id, reference.empty() ? l.id : reference);
    }
    auto [it, added] = cases.try_emplace(case_id);
    // With the records running oldest first, a made-up case takes its title and times from the
    // oldest record of its group.
    if (added) it->second = synthetic_case(case_id, project_id, read_record<CaseSource>(r));
    json& item = it->second;
    // Fills a gap only: a reference the case already has is not replaced.
    if (read_record<CaseView>(item).reference_id.empty() && !reference.empty()) {
      item["referenceId"] = reference;
    }
    // Acquisitions and jobs are overwritten by newer ones, but the share text is set only while it
    // is empty, so the oldest acquisition that has one supplies it. Records of other sorts, such
    // as references, only ensure that the case exists and knows its reference.
    if (l.kind == "douyin") {
      item["acquisition"] = r;
      if (read_record<CaseView>(item).share_text.empty()) {
        item["shareText"] = read_record<CaseSource>(r).share_text;
      }
    } else if (l.operation == "analyze") {
      item["analysisJob"] = mark_interrupted_jobs(shared, r);
    } else if (l.operation == "rewrite") {
      item["rewriteJob"] = mark_interrupted_jobs(shared, r);
    }
  }

  std::vector<json> items;
  items.reserve(cases.size());
  for (auto& [id, item] : cases) {
    const std::string ref = read_record<CaseView>(item).reference_id;
    if (!ref.empty()) {
      auto reference = load_record_for_project(root, ref, project_id);
      // When the reference cannot be loaded or is of another kind, the item is still listed,
      // without a media path or reference.
      if (reference && read_record<RecordHead>(*reference).kind == "reference") {
        // On a reference without a path, operator[] adds a null member, so the media path becomes
        // null.
        item["mediaPath"] = (*reference)["path"];
        item["reference"] = mark_interrupted_jobs(shared, *reference);
      }
    }
    items.push_back(std::move(item));
  }
  // The map handed the items out in id order, so they need sorting again.
  sort_by_created_at(items, /*newest_first=*/true);
  return json(std::move(items));
}

}  // namespace qv::core::replication
