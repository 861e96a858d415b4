/*
 * Gathers the paths in an ordered set before taking the lock, so a path listed twice in one call
 * adds one to the count, not two.
 */
#include "core/assets/reference_counts.h"

#include <set>

#include "support/unicode.h"

namespace qv::core::assets {

Result<void> bump_reference_counts(db::Database& db, const std::vector<std::string>& paths) {
  std::set<std::string> wanted;  // distinct, byte order
  for (const auto& p : paths) {
    if (!text::is_blank(p)) wanted.insert(p);
  }
  auto conn = db.lock();
  for (const auto& p : wanted) {
    QV_TRY(conn.execute(
        "UPDATE assets SET reference_count = reference_count + 1 WHERE store_path = ?1", p));
  }
  return {};
}

}  // namespace qv::core::assets
