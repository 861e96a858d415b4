/*
 * Scans the stored perceptual hashes for those close to a given one and returns the largest
 * matching picture as a full asset. The scan keeps just the row id and area of the best candidate
 * so far, and the asset itself is read once at the end, under the same lock.
 */
#include "core/assets/near_duplicates.h"

#include <bit>
#include <limits>
#include <string>

#include "media/phash_text.h"

namespace qv::core::assets {
namespace {

std::int64_t saturating_area(std::int64_t w, std::int64_t h) {
  std::int64_t area = 0;
  // Two sides of 4294967296 overflow and give the maximum; with one of them negative the result is
  // the minimum, so the ordering by size survives.
  if (__builtin_mul_overflow(w, h, &area)) {
    return (w < 0) != (h < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return area;
}

}  // namespace

Result<std::optional<Asset>> find_similar_asset(db::Database& db, std::string_view phash) {
  if (!media::phash_is_informative(phash)) return std::nullopt;
  // Dereferenced without a test, which relies on the check above refusing text that does not
  // parse.
  const std::uint64_t wanted = *media::parse_phash(phash);

  auto conn = db.lock();
  // The index on phash covers this scan, so only hash texts are read; whole rows are fetched
  // for the few near candidates.
  auto scan =
      QV_TRY(conn.prepare_cached("SELECT rowid, phash FROM assets WHERE phash IS NOT NULL"));
  std::optional<std::int64_t> best_rowid;
  std::int64_t best_area = 0;
  while (QV_TRY(scan.step())) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(scan.raw(), 1));
    if (text == nullptr) continue;
    const auto stored =
        media::parse_phash(std::string_view(text, sqlite3_column_bytes(scan.raw(), 1)));
    // Hashes with few one bits are close to each other whatever the pictures show: two with 2 one
    // bits each differ in at most 4.
    if (!stored || std::popcount(*stored) < media::kPhashMinOneBits) continue;
    if (std::popcount(*stored ^ wanted) > media::DEDUP_HAMMING_MAX) continue;
    const std::int64_t rowid = scan.get_i64(0);
    const auto area = QV_TRY(conn.query_row(
        "SELECT width, height FROM assets WHERE rowid = ?1",
        [](const db::Statement& s) {
          return saturating_area(s.get_opt_i64(0).value_or(0), s.get_opt_i64(1).value_or(0));
        },
        rowid));
    // The first candidate is taken even with area 0; after that the strict comparison keeps the
    // earlier of two equal areas.
    if (!best_rowid || area > best_area) {
      best_rowid = rowid;
      best_area = area;
    }
  }
  if (!best_rowid) return std::nullopt;
  auto row = QV_TRY(conn.prepare_cached("SELECT " + std::string(kAssetColumns) +
                                        " FROM assets WHERE rowid = ?1"));
  row.bind(1, *best_rowid);
  if (!QV_TRY(row.step())) return std::nullopt;
  return QV_TRY(map_asset_row(row));
}

}  // namespace qv::core::assets
