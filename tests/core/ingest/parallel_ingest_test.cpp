// Folder and list imports run their files on many threads; what they give back and what they
// store must be what one file after the other gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/assets/ingest.h"
#include "core/ingest/library_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;
using core::assets::IngestOptions;

// A folder with what a real one holds: large photos (decoded reduced), a PNG, a WebP, nested
// folders, byte-identical copies in other folders and a file that does not decode.
fs::path mixed_folder(const fs::path& root) {
  const fs::path dir = root / "shoot";
  const fs::path big = write_photo(dir / "a" / "big.jpg", 2400, 1600, 1);
  write_photo(dir / "a" / "wide.webp", 2000, 500, 2, ImageFormat::Webp);
  const fs::path png = write_photo(dir / "b" / "plain.png", 800, 600, 3, ImageFormat::Png);
  write_photo(dir / "b" / "c" / "nested.jpg", 1300, 900, 4);
  const std::string big_bytes = read_file(big);
  write_file(dir / "b" / "big-again.JPG", big_bytes);
  write_file(dir / "plain-copy.png", read_file(png));
  write_file(dir / "b" / "c" / "broken.jpg", big_bytes.substr(0, big_bytes.size() / 2));
  write_file(dir / "notes.txt", "not a picture");
  return dir;
}

// What an asset is, apart from the names its new id gives it.
struct Seen {
  std::string error;  // empty for a success
  int same_as = -1;   // index of the first result with the same asset, -1 for none earlier
  std::string record;
  std::string stored_bytes;
  std::string thumb_bytes;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<Result<Asset>>& results) {
  std::vector<Seen> out;
  std::map<std::string, int> first;
  for (const auto& r : results) {
    Seen s;
    if (!r) {
      s.error = format_app_error(r.error());
      out.push_back(s);
      continue;
    }
    auto [at, fresh] = first.emplace(r->id, static_cast<int>(out.size()));
    if (!fresh) s.same_as = at->second;
    s.record =
        fmt::format("{}|{}|{}|{}|{}x{}|{}|{}|{}|{}|{}", r->name, r->ext.value_or("-"),
                    r->origin_path.value_or("-"), r->size.value_or(-1), r->width.value_or(-1),
                    r->height.value_or(-1), r->phash.value_or("-"), r->colors.value_or("-"),
                    r->source.value_or("-"), r->file_mtime.value_or(-1), r->thumb_path.has_value());
    s.stored_bytes = read_file(*r->store_path);
    if (r->thumb_path) s.thumb_bytes = read_file(*r->thumb_path);
    out.push_back(s);
  }
  return out;
}

// The rows, by their original path, with what they hold.
std::vector<std::string> rows(TestLibrary& lib) {
  std::vector<std::string> out;
  auto conn = lib.db().lock();
  auto r = conn.query_all(
      "SELECT origin_path || '|' || name || '|' || size || '|' || ifnull(phash, '-') || '|' || "
      "ifnull(colors, '-') || '|' || ifnull((SELECT group_concat(bucket) FROM (SELECT bucket "
      "FROM asset_colors c WHERE c.asset_id=a.id ORDER BY bucket)), '-') FROM assets a ORDER BY "
      "origin_path",
      [](const db::Statement& s) { return s.get_text(0); });
  EXPECT_TRUE(r);
  return r ? *r : out;
}

TEST(ParallelIngestTest, GivesAndStoresWhatOneFileAfterTheOtherDoes) {
  TestLibrary one_by_one;
  const fs::path folder = mixed_folder(one_by_one.dir().path());
  const auto files = core::assets::collect_import_files(folder);
  ASSERT_EQ(files.size(), 7u);
  std::vector<Result<Asset>> expected;
  for (const auto& f : files) {
    expected.push_back(
        core::assets::ingest_file(one_by_one.paths(), nullptr, one_by_one.db(), f, false));
  }
  const std::vector<Seen> want = seen(expected);
  // The fixture means what it says: two copies found, one file refused, four assets.
  ASSERT_EQ(std::count_if(want.begin(), want.end(), [](const Seen& s) { return s.same_as >= 0; }),
            2);
  ASSERT_EQ(std::count_if(want.begin(), want.end(), [](const Seen& s) { return !s.error.empty(); }),
            1);
  ASSERT_EQ(one_by_one.count("SELECT COUNT(*) FROM assets"), 4);

  const struct {
    const char* label;
    IngestOptions options;
  } cases[] = {
      {"one worker", {.workers = 1}},
      {"every core", {}},
      {"more workers than files", {.workers = 16}},
      {"one picture in memory at a time", {.workers = 4, .pixel_budget = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestLibrary parallel;
    const auto got =
        core::assets::ingest_files(parallel.paths(), nullptr, parallel.db(), files, c.options);
    EXPECT_EQ(seen(got), want);
    EXPECT_EQ(rows(parallel), rows(one_by_one));
  }
}

TEST(ParallelIngestTest, FolderImportKeepsListOrderAndSkipsFailures) {
  TestLibrary lib;
  const fs::path folder = mixed_folder(lib.dir().path());
  const auto files = core::assets::collect_import_files(folder);
  const auto assets = core::assets::ingest_paths(lib.paths(), nullptr, lib.db(), folder);
  std::vector<std::string> origins;
  for (const auto& a : assets) origins.push_back(*a.origin_path);
  // A copy brings back the asset of the first file listed with its bytes, origin included.
  std::vector<std::string> listed;
  for (const auto& f : files) {
    if (f.filename() == "broken.jpg") continue;
    auto first = std::find_if(files.begin(), files.end(),
                              [&](const fs::path& g) { return read_file(g) == read_file(f); });
    listed.push_back(first->string());
  }
  EXPECT_EQ(origins, listed);
}

// A stored asset whose file the decoder cannot read, recorded with or without a hash: the hash
// says ingest decoded these bytes once, so the same bytes are settled without decoding again.
TEST(ParallelIngestTest, KnownBytesAreSettledBeforeAnyDecode) {
  const struct {
    const char* label;
    const char* phash;  // null: none recorded
    bool settled;
  } cases[] = {
      {"hashed at its ingest", "'00ff00ff00ff00ff'", true},
      {"never decoded", "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestLibrary lib;
    const std::string bytes = "these bytes are no picture at all";
    const fs::path stored = lib.paths().images_dir / "K.jpg";
    write_file(stored, bytes);
    lib.add_asset_at("K", stored);
    lib.exec(
        fmt::format("UPDATE assets SET size={}, phash={} WHERE id='K'", bytes.size(), c.phash));
    const fs::path incoming = lib.dir().path() / "again.jpg";
    write_file(incoming, bytes);

    for (bool parallel : {false, true}) {
      auto r =
          parallel
              ? std::move(core::assets::ingest_files(lib.paths(), nullptr, lib.db(), {incoming})[0])
              : core::assets::ingest_file(lib.paths(), nullptr, lib.db(), incoming, false);
      if (c.settled) {
        ASSERT_TRUE(r) << format_app_error(r.error());
        EXPECT_EQ(r->id, "K");
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(format_app_error(r.error()).starts_with("media: 无法解码图片 " +
                                                            incoming.string() + ": "))
            << format_app_error(r.error());
      }
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  }
}

// Two imports of one folder at once (and a single-file import of the same bytes beside them)
// make each picture once, and both replies name the same assets.
TEST(ParallelIngestTest, OverlappingImportsMakeOneAssetPerPicture) {
  TestLibrary lib;
  const fs::path folder = lib.dir().path() / "twice";
  std::set<std::string> distinct;
  for (int i = 0; i < 10; ++i) {
    distinct.insert(read_file(write_photo(folder / fmt::format("p{}.jpg", i), 640, 480, i)));
  }
  std::vector<Asset> first, second;
  Result<Asset> single = fail(AppError::other("not run"));
  {
    std::latch start(3);
    std::jthread a([&] {
      start.arrive_and_wait();
      first = core::assets::ingest_paths(lib.paths(), nullptr, lib.db(), folder);
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      second = core::assets::ingest_paths(lib.paths(), nullptr, lib.db(), folder);
    });
    std::jthread c([&] {
      start.arrive_and_wait();
      single = core::assets::ingest_file(lib.paths(), nullptr, lib.db(), folder / "p7.jpg", false);
    });
  }
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(second.size(), 10u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].id, second[i].id) << i;
  ASSERT_TRUE(single) << format_app_error(single.error());
  const auto listed = core::assets::collect_import_files(folder);
  const auto at = std::find(listed.begin(), listed.end(), folder / "p7.jpg") - listed.begin();
  EXPECT_EQ(single->id, first[at].id);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 10);
  std::set<std::string> stored;
  for (const auto& f : files_under(lib.paths().images_dir)) stored.insert(read_file(f));
  EXPECT_EQ(stored, distinct) << "no copy stored twice, none left without its row";
  EXPECT_EQ(files_under(lib.paths().images_dir).size(), 10u);
}

// An import's settle step is one library's: another library open in the same process brings its
// files in while this one's is held.
TEST(ParallelIngestTest, AnotherLibrarysImportDoesNotWaitForThisOnesSettle) {
  TestLibrary lib;
  TestLibrary other;
  const fs::path picture = write_photo(other.dir().path() / "in" / "p.jpg", 320, 240, 5);
  std::unique_lock held(lib.db().library_locks().settle);
  auto imported = std::async(std::launch::async, [&] {
    return core::assets::ingest_file(other.paths(), nullptr, other.db(), picture, false);
  });
  const bool finished = imported.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(finished);
  auto asset = imported.get();
  ASSERT_TRUE(asset) << format_app_error(asset.error());
  EXPECT_EQ(other.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

// Decoded pixels are one allowance per library: with all of it held elsewhere, a folder import
// and a single file both wait for it, and both finish once it is given back.
TEST(ParallelIngestTest, ImportsShareTheLibrarysPixelAllowance) {
  TestLibrary lib;
  const fs::path folder = lib.dir().path() / "held";
  for (int i = 0; i < 3; ++i) write_photo(folder / fmt::format("p{}.jpg", i), 640, 480, 20 + i);
  const fs::path alone = write_photo(lib.dir().path() / "alone.jpg", 320, 240, 30);
  ByteBudget& pixels = lib.db().library_locks().pixels;
  auto held = pixels.take(pixels.total());

  auto imported = std::async(std::launch::async, [&] {
    return core::assets::ingest_files(lib.paths(), nullptr, lib.db(),
                                      core::assets::collect_import_files(folder), {.workers = 2});
  });
  auto single = std::async(std::launch::async, [&] {
    return core::assets::ingest_file(lib.paths(), nullptr, lib.db(), alone, false);
  });
  // Both decoders of the import and the single file are held back by the one allowance (an
  // import with an allowance of its own would have finished instead).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (pixels.waiting() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pixels.waiting(), 3u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  held.reset();

  for (const auto& r : imported.get()) EXPECT_TRUE(r) << format_app_error(r.error());
  const auto one = single.get();
  EXPECT_TRUE(one) << format_app_error(one.error());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 4);
}

}  // namespace
}  // namespace qv::test
