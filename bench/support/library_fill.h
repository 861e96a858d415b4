// The benchmarks' library of `assets` assets: each has 3 tags, a prompt on every second one, a
// caption of 5 sections, 3 colour buckets; every fourth starts a generation session of four; one
// in ten belongs to a project. The same seed gives the same library.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/records/caption.h"
#include "db/database.h"
#include "media/colors.h"

namespace qv::bench {

// Fills a migrated database with synthetic rows that depend only on the asset count. fill_library
// first drops the triggers that would slow the load, then writes shared tags and projects, and
// after them each asset with its dependent rows, all in one transaction. One random generator
// feeds every choice, so adding a draw, moving one or changing the length of a word list alters
// the values that follow.
inline const std::vector<std::string> kWords = {
    "sunset", "mountain", "river",  "forest", "city",   "portrait", "night", "street",
    "ocean",  "flower",   "winter", "desert", "bridge", "market",   "cat",   "dog",
    "window", "rain",     "snow",   "garden", "lamp",   "harbor",   "train", "field"};
inline const std::vector<std::string> kChinese = {"金色", "阳光", "柔和", "侧光", "居中", "对称",
                                                  "暖色", "冷色", "奔跑", "静谧", "热闹", "孤独"};
inline const std::vector<std::string> kHex = {"#d92424", "#e8722c", "#e8c62a", "#3da535",
                                              "#1fb5c4", "#2d5bd9", "#7b3fd9", "#e056b0",
                                              "#7a4a1e", "#8a8a8a", "#f2f2f2", "#1a1a1a"};

// Bulk loads go without the search-index, side-record queue and classification triggers: the
// benchmarks read none of what they maintain, and the index trigger rescans the whole index per
// row.
inline void drop_bulk_load_triggers(db::DbConn& conn) {
  // The names are gathered in full before the first DROP, so the schema table is not being read
  // while it changes. Nothing here recreates the triggers, so the filled library stays without
  // them.
  const auto triggers =
      conn.query_all(
              "SELECT name FROM sqlite_master WHERE type='trigger' AND (name LIKE 'fts%' "
              "OR name LIKE 'creative%' OR name LIKE 'local_auto%')",
              [](const db::Statement& st) { return st.get_text(0); })
          .value();
  for (const auto& t : triggers) conn.execute_batch("DROP TRIGGER " + t).value();
}

// Ids are counted from zero on every call, so the database must not already hold these rows. With
// `assets` at 0, only the tags and projects are written.
inline void fill_library(db::Database& db, int assets) {
  // The standard fixes this generator's sequence for a given seed, and the plain remainders below
  // add no library-specific distribution.
  std::mt19937_64 rng(7);
  auto word = [&] { return kWords[rng() % kWords.size()]; };
  auto zh = [&] { return kChinese[rng() % kChinese.size()]; };
  auto conn = db.lock();
  drop_bulk_load_triggers(conn);
  // A single transaction spares a commit per row.
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  // The number keeps tag names distinct although only twelve words are drawn from. The asset loop
  // picks ids with `rng() % 100`, so both counts must change together; the 20 projects and `rng()
  // % 20` are tied the same way.
  for (int t = 0; t < 100; ++t) {
    tx.execute("INSERT INTO tags (id, name) VALUES (?1, ?2)", fmt::format("T{}", t),
               fmt::format("tag{}{}", t, zh()))
        .value();
  }
  for (int p = 0; p < 20; ++p) {
    tx.execute(
          "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
          "(?1, ?2, ?3, ?4, 0)",
          fmt::format("PR{}", p), fmt::format("project {}", word()), fmt::format("/w/{}", p),
          fmt::format("k{}", p))
        .value();
  }
  for (int i = 0; i < assets; ++i) {
    // Zero padding makes text order match numeric order: asset 42 is A0000042, and its thumbnail
    // path goes under "A0".
    const std::string id = fmt::format("A{:07}", i);
    const std::string name = fmt::format("{} {} {}", word(), word(), i);
    std::vector<std::string> colors;
    for (int k = 0; k < 5; ++k) colors.push_back(kHex[rng() % kHex.size()]);
    const std::string colors_json = nlohmann::json(colors).dump();
    // The paths are only text; no image files are created. created_at rises by one per asset, so
    // sorting by it has no ties. Sessions cover the first four of each eight assets: 0 to 3 share
    // S0, 4 to 7 have none, 8 to 11 share S1.
    tx.execute(
          "INSERT INTO assets (id, name, ext, store_path, thumb_path, size, width, height, "
          "duration, source, source_url, created_at, colors, generation_session_id) VALUES "
          "(?1, ?2, 'jpg', ?3, ?4, 1000, 4000, 3000, 0.0, 'imported', ?5, ?6, ?7, ?8)",
          id, name, fmt::format("/lib/images/{}.jpg", id),
          fmt::format("/lib/thumbnails/{}/{}.jpg", id.substr(0, 2), id),
          i % 3 == 0 ? std::optional<std::string>(fmt::format("https://site.example/{}", word()))
                     : std::nullopt,
          1700000000 + i, colors_json,
          i % 8 < 4 ? std::optional<std::string>(fmt::format("S{}", i / 8)) : std::nullopt)
        .value();
    // Buckets come from the same JSON stored in the asset's colors column, so the two agree.
    for (const auto& bucket : media::color_buckets_from_json(colors_json)) {
      tx.execute("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)", id,
                 bucket)
          .value();
    }
    // Draws may repeat, and OR IGNORE lets a repeated tag pass, so an asset can end up with fewer
    // than three.
    for (int k = 0; k < 3; ++k) {
      tx.execute("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)", id,
                 fmt::format("T{}", rng() % 100))
          .value();
    }
    if (i % 10 == 0) {
      tx.execute("INSERT INTO project_assets (project_id, asset_id, created_at) VALUES (?1, ?2, 0)",
                 fmt::format("PR{}", rng() % 20), id)
          .value();
    }
    // The prompt shares its asset's digits (A0000006 has P0000006) and is inserted before the link
    // row that names it.
    if (i % 2 == 0) {
      const std::string pid = fmt::format("P{:07}", i);
      tx.execute("INSERT INTO prompts (id, body, created_at, updated_at) VALUES (?1, ?2, 0, 0)",
                 pid, fmt::format("a {} {} with {} light", word(), word(), word()))
          .value();
      tx.execute("INSERT INTO asset_prompts (asset_id, prompt_id, role) VALUES (?1, ?2, 'main')",
                 id, pid)
          .value();
    }
    using core::records::CaptionPayload;
    // Section titles are the same for every asset; only their texts are drawn.
    const CaptionPayload caption = core::records::finish_caption_sections({
        {"构图", zh() + "，" + word(), std::nullopt},
        {"光影", zh() + zh(), std::nullopt},
        {"色调", zh() + " " + word(), std::nullopt},
        {"动作", zh(), std::nullopt},
        {"氛围", zh() + zh(), std::nullopt},
    });
    tx.execute(
          "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
          "'caption', ?3, 0)",
          fmt::format("C{:07}", i), id,
          core::records::build_caption_payload("caption text", "describe", std::nullopt, "bench",
                                               caption))
        .value();
  }
  // The triggers were dropped before this transaction began, so their removal does not depend on
  // this commit.
  tx.commit().value();
}

}  // namespace qv::bench
