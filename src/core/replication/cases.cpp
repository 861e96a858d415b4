#include "core/replication/cases.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "support/digest.h"
#include "support/unicode.h"

namespace qv::core::replication {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

std::string created_at_text(const json& record) { return text_field(record, "createdAt"); }

bool is_step(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= 4;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 4;
  return false;
}

// The reference id of a record, following at most two source links among `sorted`.
std::string reference_of(const json& record, const std::vector<json>& sorted) {
  const json* current = &record;
  for (int links = 0;; ++links) {
    if (text_field(*current, "kind") == "reference") return text_field(*current, "id");
    if (auto ref = text_field(*current, "referenceId"); !ref.empty()) return ref;
    if (const json* inner = raw_field(*current, "reference"); inner != nullptr) {
      if (auto ref = text_field(*inner, "id"); !ref.empty()) return ref;
    }
    std::string source = text_field(*current, "sourceAnalysisId");
    if (source.empty()) source = text_field(*current, "sourceRewriteId");
    if (source.empty() || links == 2) return {};
    auto it = std::find_if(sorted.begin(), sorted.end(),
                           [&](const json& r) { return text_field(r, "id") == source; });
    if (it == sorted.end()) return {};
    current = &*it;
  }
}

std::string synthetic_case_id(std::string_view project_id, std::string_view reference) {
  std::string seed = "replication-case:";
  seed += project_id;
  seed += ':';
  seed += reference;
  return digest::sha256_hex(seed).substr(0, 32);
}

json synthetic_case(const std::string& id, std::string_view project_id, const json& record) {
  const json* title = raw_field(record, "title");
  const json* created = raw_field(record, "createdAt");
  const json* updated = raw_field(record, "updatedAt");
  return json{{"id", id},
              {"kind", "case"},
              {"projectId", project_id},
              {"title", title != nullptr && title->is_string() ? *title : json("视频复刻")},
              {"createdAt", created != nullptr ? *created : json(nullptr)},
              {"updatedAt", updated != nullptr ? *updated : json(nullptr)},
              {"step", 1},
              {"sourceMethod", "douyin"},
              {"shareText", ""}};
}

}  // namespace

Result<json> load_replication_case(const fs::path& root, std::string_view id,
                                   std::string_view project_id) {
  auto record = QV_TRY(load_record_for_project(root, id, project_id));
  if (text_field(record, "kind") != "case") return fail(AppError::other("不是复刻任务"));
  return record;
}

Result<json> parse_frame_reference(const json& data) {
  const json* frame = raw_field(data, "frameReference");
  if (frame == nullptr || frame->is_null()) return json(nullptr);
  QV_TRY(check_text_length(*frame, "assetId", 100));
  QV_TRY(check_text_length(*frame, "name", 300));
  const json* time = raw_field(*frame, "time");
  if (time == nullptr || !time->is_number()) return fail(AppError::other("截帧时间无效"));
  const double t = time->get<double>();
  if (!std::isfinite(t) || t < 0 || t > 120) return fail(AppError::other("截帧时间无效"));
  return json{{"assetId", (*frame)["assetId"]}, {"name", (*frame)["name"]}, {"time", *time}};
}

Result<json> save_replication_case(const RecordStore& store, std::string_view project_id,
                                   const json& data) {
  const std::string id = text_field(data, "id");
  auto folder = QV_TRY(check_replication_record_id(store.root, id));
  std::lock_guard lock(store.shared->write_lock());
  json base;
  std::error_code ec;
  if (fs::exists(folder / "record.json", ec)) {
    base = QV_TRY(load_replication_case(store.root, id, project_id));
  } else {
    base = json{{"id", id},
                {"kind", "case"},
                {"projectId", project_id},
                {"createdAt", now_rfc3339(*store.clock)}};
  }
  for (const auto& [key, max] : kCaseTexts) {
    const json* v = raw_field(data, key);
    if (v == nullptr) continue;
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
    const json* current = raw_field(base, "referenceId");
    if (current != nullptr && current->is_string() && !current->get<std::string>().empty()) {
      if (*ref != *current) {
        return fail(AppError::other("一个复刻任务只绑定一个视频，请新建任务"));
      }
    }
    if (ref->is_null()) {
      base["referenceId"] = nullptr;
    } else if (ref->is_string()) {
      auto reference =
          QV_TRY(load_record_for_project(store.root, ref->get<std::string>(), project_id));
      if (text_field(reference, "kind") != "reference") {
        return fail(AppError::other("参考视频无效"));
      }
      base["referenceId"] = *ref;
    } else {
      return fail(AppError::other("参考视频无效"));
    }
  }
  if (raw_field(data, "frameReference") != nullptr) {
    base["frameReference"] = QV_TRY(parse_frame_reference(data));
  }
  base["updatedAt"] = now_rfc3339(*store.clock);
  QV_TRY(write_record_atomically(store, base));
  return base;
}

void sort_by_created_at(std::vector<json>& records, bool newest_first) {
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) {
    return newest_first ? created_at_text(a) > created_at_text(b)
                        : created_at_text(a) < created_at_text(b);
  });
}

Result<std::vector<json>> load_project_records(const fs::path& root, std::string_view project_id) {
  std::vector<json> records;
  for (const auto& id : QV_TRY(list_record_ids(root))) {
    auto record = load_record_for_project(root, id, project_id);
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

Result<json> list_replication_cases(const fs::path& root, const ReplicationShared& shared,
                                    std::string_view project_id) {
  auto records = QV_TRY(load_project_records(root, project_id));
  sort_by_created_at(records, /*newest_first=*/false);

  std::vector<std::string> references;
  references.reserve(records.size());
  for (const auto& r : records) references.push_back(reference_of(r, records));

  std::map<std::string, std::string> owner_of_reference;
  for (const auto& r : records) {
    if (text_field(r, "kind") != "case") continue;
    if (auto ref = text_field(r, "referenceId"); !ref.empty()) {
      owner_of_reference[ref] = text_field(r, "id");
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto case_id = text_field(records[i], "caseId"); !case_id.empty() && !references[i].empty())
      owner_of_reference[references[i]] = case_id;
  }

  std::map<std::string, json> cases;
  for (const auto& r : records) {
    if (text_field(r, "kind") == "case") cases[text_field(r, "id")] = r;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json& r = records[i];
    if (text_field(r, "kind") == "case") continue;
    const std::string& reference = references[i];
    std::string case_id = text_field(r, "caseId");
    if (case_id.empty() && !reference.empty()) {
      if (auto it = owner_of_reference.find(reference); it != owner_of_reference.end())
        case_id = it->second;
    }
    if (case_id.empty()) {
      case_id = synthetic_case_id(project_id, reference.empty() ? text_field(r, "id") : reference);
    }
    auto [it, added] = cases.try_emplace(case_id);
    if (added) it->second = synthetic_case(case_id, project_id, r);
    json& item = it->second;
    if (text_field(item, "referenceId").empty() && !reference.empty()) {
      item["referenceId"] = reference;
    }
    const std::string kind = text_field(r, "kind");
    const std::string operation = text_field(r, "operation");
    if (kind == "douyin") {
      item["acquisition"] = r;
      if (text_field(item, "shareText").empty()) {
        const json* share = raw_field(r, "shareText");
        item["shareText"] = share != nullptr ? *share : json(nullptr);
      }
    } else if (operation == "analyze") {
      item["analysisJob"] = mark_interrupted_jobs(shared, r);
    } else if (operation == "rewrite") {
      item["rewriteJob"] = mark_interrupted_jobs(shared, r);
    }
  }

  std::vector<json> items;
  items.reserve(cases.size());
  for (auto& [id, item] : cases) {
    const std::string ref = text_field(item, "referenceId");
    if (!ref.empty()) {
      auto reference = load_record_for_project(root, ref, project_id);
      if (reference && text_field(*reference, "kind") == "reference") {
        item["mediaPath"] = (*reference)["path"];
        item["reference"] = mark_interrupted_jobs(shared, *reference);
      }
    }
    items.push_back(std::move(item));
  }
  sort_by_created_at(items, /*newest_first=*/true);
  return json(std::move(items));
}

}  // namespace qv::core::replication
