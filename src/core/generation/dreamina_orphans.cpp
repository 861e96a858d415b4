#include "core/generation/dreamina_orphans.h"

#include <sqlite3.h>

#include "core/generation/gen_job.h"
#include "db/row_read.h"

namespace qv::core::generation {

namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void walk(const nlohmann::json& v, std::vector<DreaminaOrphan>& out) {
  if (v.is_array()) {
    for (const auto& item : v) walk(item, out);
    return;
  }
  if (!v.is_object()) return;
  auto id = v.find("submit_id");
  auto status = v.find("gen_status");
  if (id != v.end() && id->is_string() && status != v.end() && status->is_string()) {
    out.push_back({id->get<std::string>(), text_or_empty(v, "prompt"),
                   text_or_empty(v, "gen_task_type"), status->get<std::string>()});
    return;
  }
  // nlohmann::json keeps members in ascending byte order of their keys.
  for (const auto& [key, item] : v.items()) walk(item, out);
}

// Steps through a statement's rows, handing each to `take`; a stepping error ends the read.
template <class F>
void read_until_error(db::Statement& st, F take) {
  for (;;) {
    auto more = st.step();
    if (!more || !*more) return;
    take(st);
  }
}

}  // namespace

std::vector<DreaminaOrphan> collect_task_records(const nlohmann::json& listing) {
  std::vector<DreaminaOrphan> out;
  walk(listing, out);
  return out;
}

Result<std::unordered_set<std::string>> known_submit_ids(db::Database& db) {
  std::unordered_set<std::string> known;
  auto conn = db.lock();
  auto jobs = QV_TRY(conn.prepare("SELECT payload FROM task_queue WHERE kind = 'generation'"));
  read_until_error(jobs, [&](const db::Statement& row) {
    auto payload = db::read_text(row, 0);
    if (!payload) return;
    if (auto job = parse_gen_job_json(*payload); job && job->submit_id) {
      known.insert(std::move(*job->submit_id));
    }
  });
  auto records = QV_TRY(conn.prepare(
      "SELECT json_extract(payload, '$.submit_id') FROM analyses WHERE kind = 'generation_meta' "
      "AND json_valid(payload)"));
  read_until_error(records, [&](const db::Statement& row) {
    if (sqlite3_column_type(row.raw(), 0) != SQLITE_TEXT) return;
    if (auto id = db::read_text(row, 0)) known.insert(std::move(*id));
  });
  return known;
}

std::vector<DreaminaOrphan> filter_orphans(const std::vector<DreaminaOrphan>& records,
                                           const std::unordered_set<std::string>& known) {
  std::vector<DreaminaOrphan> out;
  for (const auto& r : records) {
    if (r.gen_task_type.find("image") == std::string::npos) continue;
    if (r.gen_status != "success" && r.gen_status != "querying") continue;
    if (known.contains(r.submit_id)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace qv::core::generation
