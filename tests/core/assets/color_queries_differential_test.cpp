// The colour reads take faster shapes than the statements they stand for; over random libraries
// they must answer exactly what those statements answer: same rows, same order, same counts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "core/assets/asset_colors.h"
#include "core/assets/asset_queries.h"
#include "core/assets/library_test_util.h"
#include "support/json_append.h"

namespace qv::core::assets {
namespace {

using qv::test::TestLibrary;

// The statements as first written: the answers to match.
constexpr const char* kReferenceCountsSql =
    "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
    "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
    "ORDER BY cnt DESC LIMIT 12";
const std::string kReferenceListingSql =
    "SELECT " + std::string(kAssetColumns.view()) +
    " FROM assets WHERE library_hidden=0 AND (?3 IS NULL OR folder_id IS ?3) AND (?4 IS NULL OR "
    "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS "
    "?4)) AND id IN (SELECT asset_id FROM asset_colors WHERE bucket = ?5) AND (?6 = 0 OR ?4 IS "
    "NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)) ORDER "
    "BY created_at DESC LIMIT ?1 OFFSET ?2";

// Mostly the twelve keys, a few others; several buckets end up with equal counts.
const std::vector<std::string> kBuckets = {"red",   "orange", "yellow", "green", "cyan",
                                           "blue",  "purple", "pink",   "brown", "gray",
                                           "white", "black",  "teal",   ""};

void populate(TestLibrary& lib, std::mt19937_64& rng, int assets) {
  auto pick = [&](std::size_t n) { return rng() % n; };
  std::string sql = "BEGIN;";
  for (int f = 0; f < 3; ++f)
    sql += fmt::format("INSERT INTO folders (id, name) VALUES ('F{0}', 'f{0}');", f);
  for (int p = 0; p < 3; ++p) {
    sql += fmt::format(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
        "('J{0}', 'p{0}', '/w{0}', 'k{0}', 0);",
        p);
  }
  for (int i = 0; i < assets; ++i) {
    // Few distinct times: the order of ties must agree too.
    sql += fmt::format(
        "INSERT INTO assets (id, name, folder_id, created_at, library_hidden, "
        "generation_session_id) VALUES ('A{}', 'n', {}, {}, {}, {});",
        i, pick(3) ? fmt::format("'F{}'", pick(3)) : "NULL", pick(40), pick(8) == 0,
        pick(2) ? fmt::format("'S{}'", pick(30)) : "NULL");
    for (std::size_t k = pick(5); k > 0; --k) {
      sql +=
          fmt::format("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES ('A{}', '{}');",
                      i, kBuckets[pick(9) == 0 ? pick(kBuckets.size()) : pick(4)]);
    }
    if (pick(4) == 0) {
      sql += fmt::format(
          "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('J{}', 'A{}', 0);",
          pick(3), i);
    }
  }
  lib.exec(sql + "COMMIT;");
}

std::string reference_counts(TestLibrary& lib, const std::optional<std::string>& project) {
  auto conn = lib.db().lock();
  auto rows = conn.query_all(
      kReferenceCountsSql,
      [](const db::Statement& s) { return fmt::format("{}={},", s.get_text(0), s.get_i64(1)); },
      project);
  std::string out;
  for (const auto& r : rows.value()) out += r;
  return out;
}

std::string counts(TestLibrary& lib, const std::optional<std::string>& project) {
  auto rows = color_bucket_counts(lib.db(), project);
  if (!rows) return "error: " + format_app_error(rows.error());
  std::string out;
  for (const auto& r : *rows) out += fmt::format("{}={},", r.key, r.count);
  return out;
}

struct ListingCase {
  std::optional<std::string> folder, project;
  std::string bucket;
  bool hide;
  std::int64_t limit, offset;
};

std::string ids(const std::vector<Asset>& assets) {
  std::string out;
  for (const auto& a : assets) out += a.id + ",";
  return out;
}

std::string reference_listing(TestLibrary& lib, const ListingCase& c) {
  auto conn = lib.db().lock();
  auto st = conn.prepare(kReferenceListingSql).value();
  st.bind_all(c.limit, c.offset, c.folder, c.project, c.bucket, std::int64_t{c.hide});
  return ids(read_asset_rows(st).value());
}

// The page as the reply wrote it from the records: the listing, its sessions collapsed.
std::string written_page(TestLibrary& lib, const ListingCase& c) {
  auto r = list_assets_by_color_blocking(lib.db(), c.folder, c.bucket, {c.project, c.hide},
                                         {c.limit, c.offset});
  if (!r) return "error: " + format_app_error(r.error());
  std::string out;
  json::append_value(out, collapse_generation_sessions(std::move(*r)));
  return out;
}

std::string page_text(TestLibrary& lib, const ListingCase& c) {
  auto r = color_page_text(lib.db(), c.folder, c.bucket, {c.project, c.hide}, {c.limit, c.offset});
  return r ? *r : "error: " + format_app_error(r.error());
}

std::string listing(TestLibrary& lib, const ListingCase& c) {
  auto r = list_assets_by_color_blocking(lib.db(), c.folder, c.bucket, {c.project, c.hide},
                                         {c.limit, c.offset});
  return r ? ids(*r) : "error: " + format_app_error(r.error());
}

TEST(ColorQueries, RandomLibrariesAnswerAsTheReferenceStatements) {
  const std::optional<std::string> projects[] = {std::nullopt, "J0", "J2", "nobody"};
  const std::optional<std::string> folders[] = {std::nullopt, "F1", "F9"};
  // Shallow pages, pages across and past the shallow bound, unpaged, negative offsets.
  const std::pair<std::int64_t, std::int64_t> pages[] = {
      {500, 0}, {3, 2}, {0, 0}, {7, 4995}, {10, 5000}, {-1, 0}, {-1, 30}, {20, -5}, {4999, 1}};
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    TestLibrary lib;
    std::mt19937_64 rng(seed);
    populate(lib, rng, 300);
    for (const auto& project : projects) {
      EXPECT_EQ(counts(lib, project), reference_counts(lib, project))
          << "seed " << seed << " project " << project.value_or("-");
    }
    for (int round = 0; round < 200; ++round) {
      const auto [limit, offset] = pages[rng() % std::size(pages)];
      const ListingCase c{folders[rng() % 3],
                          projects[rng() % 4],
                          kBuckets[rng() % kBuckets.size()],
                          rng() % 2 == 0,
                          limit,
                          offset};
      const auto where = fmt::format(
          "seed {} bucket [{}] limit {} offset {} folder {} project {} hide {}", seed, c.bucket,
          limit, offset, c.folder.value_or("-"), c.project.value_or("-"), c.hide);
      ASSERT_EQ(listing(lib, c), reference_listing(lib, c)) << where;
      ASSERT_EQ(page_text(lib, c), written_page(lib, c)) << where;
    }
  }
}

// A row the collapse drops still fails the page when it cannot be read, as it failed the list the
// page was collapsed from; a broken row of a session of its own fails it too.
TEST(ColorQueries, PageTextFailsWhereTheListFails) {
  TestLibrary lib;
  lib.exec(
      "INSERT INTO assets (id, name, created_at, generation_session_id) VALUES "
      "('new', 'n', 3, 'S'), ('old', 'n', 1, 'S'), ('alone', 'n', 2, NULL);"
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('new', 'red'), ('old', 'red'), "
      "('alone', 'red');");
  const ListingCase c{std::nullopt, std::nullopt, "red", false, 500, 0};
  EXPECT_EQ(page_text(lib, c), written_page(lib, c));
  EXPECT_TRUE(page_text(lib, c).starts_with("[{\"id\":\"new\""));
  for (const char* broken : {"old", "alone", "new"}) {
    lib.exec(fmt::format("UPDATE assets SET width = 'wide' WHERE id = '{}'", broken));
    EXPECT_TRUE(written_page(lib, c).starts_with("error: ")) << broken;
    EXPECT_EQ(page_text(lib, c), written_page(lib, c)) << broken;
    lib.exec(fmt::format("UPDATE assets SET width = NULL WHERE id = '{}'", broken));
  }
}

// Colour rows left behind by a writer that did not enforce the foreign key on a file whose
// colour rules were dropped by hand, or a file opened without the extra indexes: the counts still
// match the reference.
TEST(ColorQueries, CountsHoldWithoutOwnersOrIndexes) {
  TestLibrary lib;
  std::mt19937_64 rng(9);
  populate(lib, rng, 120);
  // With the rules in place such a writer cannot leave a row behind.
  lib.exec("PRAGMA foreign_keys=OFF;");
  EXPECT_FALSE(lib.db().lock().execute_batch(
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('gone', 'red')"));
  lib.exec("DELETE FROM assets WHERE id = 'A7'; PRAGMA foreign_keys=ON;");
  EXPECT_EQ(counts(lib, std::nullopt), reference_counts(lib, std::nullopt));
  lib.exec(
      "DROP TRIGGER asset_colors_owner_insert; PRAGMA foreign_keys=OFF; INSERT INTO asset_colors "
      "(asset_id, bucket) VALUES ('gone', 'red'), ('gone', 'teal'); PRAGMA foreign_keys=ON;");
  EXPECT_EQ(counts(lib, std::nullopt), reference_counts(lib, std::nullopt));
  lib.exec("DELETE FROM asset_colors WHERE asset_id = 'gone'; DROP INDEX qv_assets_not_visible;");
  EXPECT_EQ(counts(lib, std::nullopt), reference_counts(lib, std::nullopt));
  EXPECT_NE(counts(lib, std::nullopt), "");
}

}  // namespace
}  // namespace qv::core::assets
