/*
 * Checks the export that turns rows of creative_file_queue into JSON records, kept beside the
 * media or in a local folder. A test changes the library through SQL or a helper, runs a pass,
 * then compares the returned count, the rows left in the queue and the files on disk. Changes to
 * assets, tags, prompts and analyses queue the affected assets by themselves, so tests seldom
 * insert queue rows. Several tests first run a pass to drain the queue, because only then can the
 * effect of a later change be seen alone.
 */
#include "core/file_workspace/creative_records.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/test_library.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;
using test::path_present;
using test::read_file;
using test::write_file;

// Hashes independently of the exporter, so the expected values do not come from the code under
// test. Each byte gives two lowercase digits, high half first (0x0f becomes "0f"), so 32 bytes
// make 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

class CreativeRecords : public ::testing::Test {
 protected:
  // Holds only for assets stored directly in images_dir, since the record folder sits next to the
  // media file.
  fs::path record_beside(const std::string& id) {
    return lib.paths().images_dir / ".quorvelle" / (id + ".json");
  }
  fs::path local_copy(const std::string& id) { return records.path() / (id + ".json"); }
  // Without an argument the pass has no id filter, while an empty list selects nothing. A failed
  // export is reported here and then counts as 0, so a test expecting 0 still fails on an error.
  std::uint64_t pass(std::optional<std::vector<std::string>> ids = std::nullopt) {
    auto r = export_creative_records(lib.db(), records.path(), ids);
    EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
    return r.value_or(0);
  }
  std::string queue_error(const std::string& id) {
    auto conn = lib.db().lock();
    return conn
        .query_value<std::optional<std::string>>(
            "SELECT error FROM creative_file_queue WHERE asset_id=?1", id)
        .value_or(std::nullopt)
        .value_or("<none>");
  }
  nlohmann::json read_record(const fs::path& p) { return nlohmann::json::parse(read_file(p)); }

  test::TestLibrary lib;
  test::ScratchDir records;
};

TEST_F(CreativeRecords, RecordOfAnAssetWithAnalysesTagsAndPrompts) {
  lib.add_asset("a1");
  // The tags go in as t2, then t1, while the record lists t1 first: its order does not follow
  // insertion. The size of 10 is also not the real length of "image of a1", which is 11 bytes, so
  // the record must take the size from the library row.
  lib.exec(R"sql(
    UPDATE assets SET size=10, width=640, height=480, duration=3.0, rating=4, source='import',
      file_mtime=1700000000 WHERE id='a1';
    INSERT INTO analyses (id,asset_id,kind,payload,provider,created_at)
      VALUES ('an1','a1','caption','{"text":"红色的门","b":[1,2.5]}','local',5);
    INSERT INTO tags (id,name,color,source) VALUES ('t2','门','#ff0000','manual');
    INSERT INTO tags (id,name,color,source) VALUES ('t1','红色',NULL,'manual');
    INSERT INTO asset_tags (asset_id,tag_id,origin) VALUES ('a1','t2','manual'),('a1','t1','auto');
    INSERT INTO prompts (id,title,body,kind,source_model,created_at,updated_at)
      VALUES ('p1','门','a red door','manual',NULL,7,8);
    INSERT INTO asset_prompts (asset_id,prompt_id,role) VALUES ('a1','p1','source');
  )sql");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 0);

  // The comparison covers the whole text, so indentation, sorted keys and nulls that are written
  // out rather than left out are all part of the format. The payload stays an escaped string and
  // is not unfolded into nested JSON.
  const std::string expected = R"({
  "analyses": [
    {
      "created_at": 5,
      "id": "an1",
      "kind": "caption",
      "payload": "{\"text\":\"红色的门\",\"b\":[1,2.5]}",
      "provider": "local"
    }
  ],
  "asset": {
    "created_at": 1,
    "duration": 3.0,
    "ext": "png",
    "file_mtime": 1700000000,
    "generation_session_id": null,
    "height": 480,
    "id": "a1",
    "name": "a1",
    "rating": 4,
    "size": 10,
    "source": "import",
    "source_url": null,
    "width": 640
  },
  "file": "a1.png",
  "prompts": [
    {
      "body": "a red door",
      "created_at": 7,
      "id": "p1",
      "kind": "manual",
      "role": "source",
      "source_model": null,
      "title": "门",
      "updated_at": 8
    }
  ],
  "sha256": ")" + sha256_hex("image of a1") +
                               R"(",
  "tags": [
    {
      "color": null,
      "id": "t1",
      "name": "红色",
      "origin": "auto"
    },
    {
      "color": "#ff0000",
      "id": "t2",
      "name": "门",
      "origin": "manual"
    }
  ],
  "version": 2
})";
  EXPECT_EQ(read_file(record_beside("a1")), expected);
  // The fingerprint is remembered with the library's size and file time.
  auto conn = lib.db().lock();
  // Joining the columns checks all three at once. The 10 and 1700000000 are the values set by the
  // UPDATE above, and a missing row gives an empty string, which cannot match.
  EXPECT_EQ(conn.query_value<std::string>("SELECT sha256||'/'||asset_size||'/'||asset_mtime FROM "
                                          "creative_file_fingerprints WHERE asset_id='a1'")
                .value_or(""),
            sha256_hex("image of a1") + "/10/1700000000");
}

TEST_F(CreativeRecords, ChangesAreQueuedAndTheNextPassWritesThem) {
  lib.add_asset("a1");
  lib.add_asset("a2");
  lib.exec(R"sql(
    INSERT INTO tags (id,name,source) VALUES ('t1','旧名','manual');
    INSERT INTO asset_tags (asset_id,tag_id,origin) VALUES ('a1','t1','manual');
    INSERT INTO prompts (id,body,created_at,updated_at) VALUES ('p1','first',1,1);
    INSERT INTO asset_prompts (asset_id,prompt_id,role) VALUES ('a2','p1','ref');
  )sql");
  // Both assets are queued on creation. Draining them here means that the loop sees only what each
  // change queues.
  EXPECT_EQ(pass(), 2u);

  // Each kind of change queues exactly the assets it touches.
  struct Case {
    const char* change;
    std::vector<std::string> queued;
  };
  // The cases share one library and build on each other. Tag t1 is linked only to a1 and prompt p1
  // only to a2, so editing either must find its asset through the link table, while the rating
  // update touches both.
  const Case cases[] = {
      {"UPDATE tags SET name='新名' WHERE id='t1'", {"a1"}},
      {"UPDATE prompts SET body='second' WHERE id='p1'", {"a2"}},
      {"UPDATE asset_prompts SET role='source' WHERE asset_id='a2'", {"a2"}},
      {"INSERT INTO analyses (id,asset_id,kind,payload) VALUES ('n1','a1','note','{}')", {"a1"}},
      {"UPDATE assets SET rating=5", {"a1", "a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    lib.exec(c.change);
    std::vector<std::string> queued;
    {
      // The inner scope gives the connection back before the pass below needs the same database.
      auto conn = lib.db().lock();
      // A failed query yields an empty list, which no case expects, so it cannot slip through as a
      // match.
      queued = conn.query_all("SELECT asset_id FROM creative_file_queue ORDER BY asset_id",
                              [](const db::Statement& s) { return s.get_text(0); })
                   .value_or(std::vector<std::string>{});
    }
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(pass(), c.queued.size());
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  }
  // The final records gather changes from several passes: a1 carries the tag name of the first
  // case, the analysis of the fourth and the rating of the fifth.
  const auto a1 = read_record(record_beside("a1"));
  EXPECT_EQ(a1["tags"][0]["name"], "新名");
  EXPECT_EQ(a1["analyses"][0]["id"], "n1");
  EXPECT_EQ(a1["asset"]["rating"], 5);
  const auto a2 = read_record(record_beside("a2"));
  EXPECT_EQ(a2["prompts"][0]["body"], "second");
  EXPECT_EQ(a2["prompts"][0]["role"], "source");
}

TEST_F(CreativeRecords, DeletedAssetLeavesATombstoneWhereItsRecordWas) {
  lib.add_asset("a1");
  lib.exec(R"sql(
    INSERT INTO tags (id,name,source) VALUES ('t1','门','manual');
    INSERT INTO asset_tags (asset_id,tag_id,origin) VALUES ('a1','t1','manual');
  )sql");
  EXPECT_EQ(pass(), 1u);
  // The asset row is gone when the pass runs, so the file name in the tombstone has to come from
  // data kept outside that row.
  lib.exec("DELETE FROM assets WHERE id='a1'");
  EXPECT_EQ(pass(), 1u);
  // The tombstone replaces the full record under the same name. It has version 1 where a live
  // record has 2, and its hash is null even though the earlier pass had fingerprinted the image.
  EXPECT_EQ(read_file(record_beside("a1")), R"({
  "asset_id": "a1",
  "deleted": true,
  "file": "a1.png",
  "sha256": null,
  "version": 1
})");
}

// With no store_path there is no media to describe. The pass returns 0 yet empties the queue, so a
// count of 0 does not by itself mean that rows are still waiting.
TEST_F(CreativeRecords, AssetWithoutStoredFileIsDequeuedWithoutWriting) {
  lib.exec("INSERT INTO assets (id,name,created_at) VALUES ('bare','bare',1)");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  EXPECT_TRUE(test::names_in(records.path()).empty());
}

TEST_F(CreativeRecords, UnsafeIdStaysQueuedUntouched) {
  // Joined to a record folder, this id would name evil.json one level above it. The row is
  // inserted by hand because the test needs no matching asset.
  lib.exec(
      "INSERT INTO creative_file_queue (asset_id,token,source_path) VALUES "
      "('../evil','t','/tmp/x.png')");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(queue_error("../evil"), "<none>");
  EXPECT_TRUE(test::names_in(records.path()).empty());
}

TEST_F(CreativeRecords, MediaProblemsKeepTheRowQueuedWithTheReason) {
  lib.add_asset("a1");
  // These values need not match the real file. They are what the fingerprint is remembered with,
  // and the later steps depend on whether they change.
  lib.exec("UPDATE assets SET size=10, file_mtime=100 WHERE id='a1'");
  EXPECT_EQ(pass(), 1u);
  const std::string written = read_file(record_beside("a1"));

  // Replaced by another program while the library's size and time stay: the record is kept.
  write_file(lib.store_path("a1"), "someone else's picture");
  // The rating change only serves to queue the asset again. Size and time stay at 10 and 100, so
  // the new content is not taken as the library's own edit.
  lib.exec("UPDATE assets SET rating=3 WHERE id='a1'");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(queue_error("a1"), "图片内容已在应用外变化，已保留原创作资料");
  // The old record survives byte for byte, so the new rating is held back along with the new hash.
  EXPECT_EQ(read_file(record_beside("a1")), written);

  // The library itself changed the file (new size and time): accepted.
  lib.exec("UPDATE assets SET size=22, file_mtime=200 WHERE id='a1'");
  // The row refused above and this update end up as one queue entry, hence a count of 1.
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_record(record_beside("a1"))["sha256"], sha256_hex("someone else's picture"));

  // File gone: the remembered fingerprint is used.
  fs::remove(lib.store_path("a1"));
  lib.exec("UPDATE assets SET rating=1 WHERE id='a1'");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_record(record_beside("a1"))["sha256"], sha256_hex("someone else's picture"));

  // File gone and never fingerprinted: nothing to vouch for the content yet.
  lib.exec("INSERT INTO assets (id,name,store_path,created_at) VALUES ('a2','a2','" +
           (lib.paths().images_dir / "a2.png").string() + "',1)");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(queue_error("a2"), "原文件不可用且尚无内容指纹，已保留待保存资料");
  EXPECT_FALSE(path_present(record_beside("a2")));

  // An outside reference must keep its accepted content.
  lib.add_asset("ext");
  // The accepted hash belongs to other content than the stored file, so the asset is refused on
  // its very first export, before any record exists.
  lib.exec("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('ext','" +
           sha256_hex("not this") + "')");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(queue_error("ext"), "图片内容已在应用外变化，已保留原创作资料");
  // Failed rows come after fresh ones and are retried by later passes.
  lib.add_asset("late");
  // Only "late" is written. The two rows still queued are a2 and ext.
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(path_present(record_beside("late")));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 2);
}

TEST_F(CreativeRecords, LinkedRecordFolderSendsRecordsToTheLocalCopyForGood) {
  test::ScratchDir elsewhere;
  lib.add_asset("a1");
  // Following the link would put records into a folder that is not part of the library, so
  // "elsewhere" must stay empty.
  fs::create_directory_symlink(elsewhere.path(), lib.paths().images_dir / ".quorvelle");
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(test::names_in(elsewhere.path()).empty());
  const auto local = read_record(local_copy("a1"));
  // A local record does not lie beside its media, so it carries two extra keys, the storage kind
  // and the full path of the source.
  EXPECT_EQ(local["storage"], "local");
  EXPECT_EQ(local["source_path"], lib.store_path("a1").string());
  EXPECT_EQ(local["version"], 2);

  // With the link gone the folder beside the media would work, but the local copy stays the
  // asset's place.
  fs::remove(lib.paths().images_dir / ".quorvelle");
  lib.exec("UPDATE assets SET rating=2 WHERE id='a1'");
  EXPECT_EQ(pass(), 1u);
  EXPECT_FALSE(path_present(record_beside("a1")));
  EXPECT_EQ(read_record(local_copy("a1"))["asset"]["rating"], 2);
}

TEST_F(CreativeRecords, RowChangedDuringThePassIsLeftForTheNextOne) {
  lib.add_asset("a1");
  lib.add_asset("a2");
  // While a1 is being exported, a2 changes again: the batch's token for a2 is stale by then.
  lib.exec(R"sql(
    CREATE TRIGGER test_touch_a2 AFTER INSERT ON creative_file_fingerprints
    WHEN NEW.asset_id='a1' BEGIN UPDATE assets SET rating=9 WHERE id='a2'; END;
  )sql");
  // Storing the fingerprint of a1 fires the trigger, which queues a2 under a new token. The pass
  // still holds the old token, so it skips a2 and counts only a1. This relies on a1 being handled
  // before a2.
  EXPECT_EQ(pass(), 1u);
  EXPECT_FALSE(path_present(record_beside("a2")));
  // Being overtaken by a change is not a failure, so no reason is stored.
  EXPECT_EQ(queue_error("a2"), "<none>");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_record(record_beside("a2"))["asset"]["rating"], 9);
}

TEST_F(CreativeRecords, IdListExportsOnlyThoseAssets) {
  lib.add_asset("a1");
  lib.add_asset("a2");
  EXPECT_EQ(pass(std::vector<std::string>{"a2"}), 1u);
  EXPECT_FALSE(path_present(record_beside("a1")));
  EXPECT_TRUE(path_present(record_beside("a2")));
  // An empty list must not be read as "no filter": a1 is still waiting and has to stay queued.
  EXPECT_EQ(pass(std::vector<std::string>{}), 0u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 1);
}

// The side-record lock belongs to one library: a pass of another library open in the same process
// goes ahead while this one's lock is held (a restore or deletion here in progress).
TEST_F(CreativeRecords, AnotherLibrarysPassDoesNotWaitForThisOnesLock) {
  test::TestLibrary other;
  other.add_asset("b1");
  // The lock is taken before the other pass starts, so a lock shared between libraries would
  // certainly block it.
  std::unique_lock held(creative_files_lock(lib.db()));
  auto other_pass = std::async(std::launch::async,
                               [&] { return export_creative_records(other.db(), records.path()); });
  // The time limit turns a wrongly shared lock into a failed test instead of a hang.
  const bool finished = other_pass.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  // Unlock before the ASSERT can return. The future from std::async waits for its task when
  // destroyed, and it is destroyed before "held", so a blocked pass would otherwise never end.
  held.unlock();
  ASSERT_TRUE(finished);
  auto written = other_pass.get();
  ASSERT_TRUE(written.has_value()) << format_app_error(written.error());
  EXPECT_EQ(*written, 1u);
  EXPECT_TRUE(path_present(other.paths().images_dir / ".quorvelle" / "b1.json"));
}

TEST_F(CreativeRecords, SavingOneFolderCountsItsAssets) {
  lib.add_asset("a1");
  lib.add_asset("a2");
  lib.add_asset_at("deep", lib.paths().images_dir / "sub" / "deep.png");
  test::ScratchDir empty;
  auto none = queue_all_creative_records(lib.db(), records.path(), empty.path());
  ASSERT_TRUE(none.has_value()) << format_app_error(none.error());
  // The counts cannot be negative, so one sum of 0 shows that each of them is 0.
  EXPECT_EQ(none->total + none->pending + none->local, 0u);

  auto saved = queue_all_creative_records(lib.db(), records.path(), lib.paths().images_dir);
  ASSERT_TRUE(saved.has_value()) << format_app_error(saved.error());
  // Only a1 and a2 lie directly in the folder; "deep" is in a subfolder and is not counted.
  EXPECT_EQ(saved->total, 2u);
  EXPECT_EQ(saved->pending, 0u);
  EXPECT_EQ(saved->local, 0u);
  // No pass was run here, so the call itself wrote the records instead of only queuing them.
  EXPECT_TRUE(path_present(record_beside("a2")));
  EXPECT_FALSE(path_present(lib.paths().images_dir / "sub" / ".quorvelle"));

  // A path to an existing file is refused with its own message, while for a missing path only the
  // failure itself is checked.
  auto file = queue_all_creative_records(lib.db(), records.path(), lib.store_path("a1"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(format_app_error(file.error()), "请选择文件夹");
  EXPECT_FALSE(queue_all_creative_records(lib.db(), records.path(), empty / "missing").has_value());
}

}  // namespace
}  // namespace qv::core::file_workspace
