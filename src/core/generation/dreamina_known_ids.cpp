// The library's side of the orphan scan: every submit id a local job or generation record holds.
#include <sqlite3.h>

#include "core/generation/dreamina_orphans.h"
#include "core/generation/gen_job.h"
#include "db/row_read.h"

namespace qv::core::generation {

namespace {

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

}  // namespace qv::core::generation
