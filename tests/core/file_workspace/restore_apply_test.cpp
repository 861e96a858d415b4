/*
 * Restores side records into a library, using real databases and real media files. The source
 * library exports its records beside the media in the photos folder; the destination previews that
 * same folder and hands the plan's token back to apply it. A restored asset therefore refers to
 * the file where it lies. The tests follow the rows through an import and a relink, then check
 * that an outdated token or a failing item leaves the library as it was.
 */
#include "core/file_workspace/restore_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/restore_plan.h"
#include "media/media_test_util.h"
#include "media/tools.h"
#include "support/ids.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The message for a token that no longer matches the files or the library's rows. Tests compare
// the whole text, so a refusal for another reason does not pass as this one.
constexpr const char* kStaleToken = "文件或本机记录已变化，请重新预览后恢复";

// Side records written by the library's own export from a source library, restored into another.
class RestoreApplyTest : public ::testing::Test {
 protected:
  RestoreApplyTest() {
    // Video facts come from this program's worker mode: the desktop program, never the test.
    media::set_helper_executable(QV_DESKTOP_BIN);
  }

  // Exports every queued record of the source library beside its media.
  void export_source() {
    // Call this after the source rows are complete, since the records are written from what the
    // library holds now. An emptied queue shows that each record was written; otherwise the
    // queue's own error texts are printed. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    auto written = export_creative_records(src.db(), records.path());
    ASSERT_TRUE(written.has_value()) << format_app_error(written.error());
    ASSERT_EQ(src.count("SELECT COUNT(*) FROM creative_file_queue"), 0)
        << src.text("SELECT group_concat(error) FROM creative_file_queue");
  }

  // A source asset whose stored file is a real picture in the media folder.
  fs::path source_picture(const std::string& id, const std::string& file, int seed) {
    // The picture lies in the folder the destination scans later, and its 64 by 48 pixels come
    // back in the width and height checks.
    const fs::path path = photos.path() / file;
    test::write_photo(path, 64, 48, seed);
    src.add_asset_at(id, path);
    return path;
  }

  // Uses the same folder and flag as apply(), so that the token describes the scan that apply() is
  // checked against. On failure the test is marked failed and goes on with an empty plan, whose
  // items and token are then compared.
  RestorePlan preview() {
    auto plan = preview_restore(dst.db(), photos.path(), true);
    EXPECT_TRUE(plan.has_value()) << format_app_error(plan.error());
    return plan ? std::move(*plan) : RestorePlan{};
  }

  Result<RestoreCounts> apply(const std::string& token) {
    return apply_restore(dst.db(), dst.root(), photos.path(), true, token);
  }

  // Turns both outcomes into text, so a test can compare against an expected error and an
  // unexpected success shows up as "(applied)".
  std::string apply_error(const std::string& token) {
    auto r = apply(token);
    return r ? "(applied)" : format_app_error(r.error());
  }

  // Gives entries such as P1:import, in plan order. The asset id is dereferenced unchecked, so use
  // this only for plans whose items all have one.
  std::vector<std::string> actions(const RestorePlan& plan) {
    std::vector<std::string> out;
    for (const auto& item : plan.items) out.push_back(*item.asset_id + ":" + item.action);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so both libraries and both folders start
  // afresh.
  test::TestLibrary src;
  test::TestLibrary dst;
  test::ScratchDir photos;
  test::ScratchDir records;
};

// Gives the destination rows that clash with the source on analysis id, tag name and prompt id,
// then follows each clash through one apply. It ends by previewing again, when the same records
// must count as already present.
TEST_F(RestoreApplyTest, ImportCarriesTheRecordIntoAnotherLibrary) {
  const fs::path picture = source_picture("P1", "p1.jpg", 1);
  // A real one-second clip is needed because the import checks below expect a width and a duration
  // for it.
  const fs::path clip = photos.path() / "clip.mp4";
  qv::testing::make_media(
      clip, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-pix_fmt", "yuv420p"});
  src.add_asset_at("V1", clip);
  // The size of 777 is deliberately not the file's real size, so the checks can tell a value
  // measured from the file from one carried in the record. The layer_workspace analysis must not
  // arrive, and the auto tag origins must arrive as manual.
  src.exec(R"sql(
    UPDATE assets SET rating=4, source='import', source_url='https://example.test/p1',
      created_at=5, file_mtime=1700000000, size=777 WHERE id='P1';
    INSERT INTO analyses (id,asset_id,kind,payload,provider,created_at) VALUES
      ('an-cap','P1','caption','{"text":"红色的门"}','local',9),
      ('an-taken','P1','keywords','{"k":[1]}',NULL,NULL),
      ('an-layer','P1','layer_workspace','{"x":1}','local',9);
    INSERT INTO tags (id,name,color,source) VALUES ('t-door','门','#ff0000','manual'),
      ('t-new','新标签',NULL,'manual');
    INSERT INTO asset_tags (asset_id,tag_id,origin) VALUES ('P1','t-door','auto'),
      ('P1','t-new','auto');
    INSERT INTO prompts (id,title,body,kind,source_model,created_at,updated_at) VALUES
      ('p-shared','src title','same body','manual',NULL,1,2),
      ('p-other','other','src body','manual','m1',3,4);
    INSERT INTO asset_prompts (asset_id,prompt_id,role) VALUES ('P1','p-shared','source'),
      ('P1','p-other','reference');
  )sql");
  export_source();
  ASSERT_TRUE(fs::is_regular_file(photos.path() / ".quorvelle" / "P1.json"));

  // What the other library already holds under the same names.
  dst.add_asset_row({.id = "X", .store_path = "/elsewhere/x.png"});
  // The id an-taken belongs to another asset here, the tag 门 exists under another id and colour,
  // p-shared has the same body but another title, and p-other has another body. Clearing the queue
  // means the later zero count reflects only what the restore queued.
  dst.exec(R"sql(
    INSERT INTO analyses (id,asset_id,kind,payload,provider,created_at)
      VALUES ('an-taken','X','ocr','{}','local',1);
    INSERT INTO tags (id,name,color,source) VALUES ('t-dst','门','#00ff00','manual');
    INSERT INTO prompts (id,title,body,kind,source_model,created_at,updated_at) VALUES
      ('p-shared','dst title','same body','manual',NULL,7,7),
      ('p-other','dst other','different','manual',NULL,7,7);
    DELETE FROM creative_file_queue;
  )sql");

  const auto plan = preview();
  ASSERT_EQ(actions(plan), (std::vector<std::string>{"P1:import", "V1:import"}));
  auto counts = apply(plan.token);
  ASSERT_TRUE(counts.has_value()) << format_app_error(counts.error());
  EXPECT_EQ(counts->imported, 2u);
  EXPECT_EQ(counts->relinked, 0u);

  // Stored paths are compared in canonical form, because a temporary folder may be reached through
  // a symbolic link.
  const std::string p1 = fs::canonical(picture).string();
  // In SQL, joining NULL with || makes the whole text NULL, so the columns expected to be empty go
  // through quote(), which gives the word NULL. The size is the file's real one, while rating,
  // source, URL and both times come from the record.
  EXPECT_EQ(dst.text("SELECT name||'|'||ext||'|'||origin_path||'|'||store_path||'|'||size||'|'||"
                     "width||'|'||height||'|'||quote(duration)||'|'||rating||'|'||source||'|'||"
                     "source_url||'|'||created_at||'|'||file_mtime||'|'||"
                     "quote(generation_session_id)||'|'||library_hidden FROM assets WHERE id='P1'"),
            "P1|jpg|" + p1 + "|" + p1 + "|" + std::to_string(fs::file_size(picture)) +
                "|64|48|NULL|4|import|https://example.test/p1|5|1700000000|NULL|1");
  // The preview image belongs under the destination's own root, not beside the picture.
  const fs::path thumb = dst.text("SELECT thumb_path FROM assets WHERE id='P1'");
  EXPECT_TRUE(fs::is_regular_file(thumb)) << thumb;
  EXPECT_TRUE(thumb.string().starts_with((dst.root() / "external-previews").string())) << thumb;
  // The exact duration depends on the encoder, so only its being above zero is checked, which
  // SQLite gives as 1.
  EXPECT_EQ(dst.text("SELECT ext||'|'||width||'|'||(duration>0) FROM assets WHERE id='V1'"),
            "mp4|64|1");

  // Analyses of the seven kinds only; an id the library already uses gets a new one.
  EXPECT_EQ(dst.text("SELECT group_concat(kind||'='||payload||'='||ifnull(provider,'-'),' ; ') "
                     "FROM (SELECT * FROM analyses WHERE asset_id='P1' ORDER BY kind)"),
            R"(caption={"text":"红色的门"}=local ; keywords={"k":[1]}=-)");
  // The id an-cap was free in this library, so the caption keeps it.
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM analyses WHERE id='an-cap' AND asset_id='P1'"), 1);
  // The keywords analysis came with the id an-taken, which X already uses, so it is stored under a
  // fresh ULID. X's own row must stay as it was: its asset id and payload join to X{}.
  EXPECT_TRUE(
      ids::is_ulid(dst.text("SELECT id FROM analyses WHERE asset_id='P1' AND kind='keywords'")));
  EXPECT_EQ(dst.text("SELECT asset_id||payload FROM analyses WHERE id='an-taken'"), "X{}");

  // Tags by name: the library's own "门" (keeping its colour) and a new one; all manual.
  EXPECT_EQ(dst.text("SELECT group_concat(name||'='||ifnull(color,'-')||'='||origin,' ; ') FROM "
                     "(SELECT t.name,t.color,at.origin FROM asset_tags at JOIN tags t ON "
                     "t.id=at.tag_id WHERE at.asset_id='P1' ORDER BY t.name)"),
            "新标签=-=manual ; 门=#00ff00=manual");
  // The link goes to t-dst, the destination's own tag, so the source's id t-door is not used for
  // it.
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id='P1' AND tag_id='t-dst'"), 1);

  // Prompts: the same id with the same body is shared as it is; another body is a new prompt.
  EXPECT_EQ(dst.text("SELECT role||'='||title FROM asset_prompts ap JOIN prompts p ON "
                     "p.id=ap.prompt_id WHERE ap.asset_id='P1' AND p.id='p-shared'"),
            "source=dst title");
  const std::string new_prompt =
      dst.text("SELECT prompt_id FROM asset_prompts WHERE asset_id='P1' AND role='reference'");
  EXPECT_TRUE(ids::is_ulid(new_prompt)) << new_prompt;
  // The new prompt takes its title, model and both times from the record; only the id is new.
  EXPECT_EQ(dst.text("SELECT title||'|'||body||'|'||kind||'|'||source_model||'|'||created_at||'|'||"
                     "updated_at FROM prompts WHERE id='" +
                     new_prompt + "'"),
            "other|src body|manual|m1|3|4");
  EXPECT_EQ(dst.text("SELECT body FROM prompts WHERE id='p-other'"), "different");

  // A reference to the file where it lies, remembered as exported, with nothing left to export.
  const std::string sha = test::sha256_hex(test::read_file(picture));
  EXPECT_EQ(dst.text("SELECT fingerprint||'|'||library_member FROM external_assets WHERE "
                     "asset_id='P1'"),
            sha + "|0");
  EXPECT_EQ(dst.text("SELECT group_concat(path) FROM external_asset_paths WHERE asset_id='P1'"),
            p1);
  // Here the size is the record's 777 and not the measured one stored in assets, while the hash is
  // that of the file's bytes.
  EXPECT_EQ(dst.text("SELECT sha256||'|'||asset_size||'|'||asset_mtime FROM "
                     "creative_file_fingerprints WHERE asset_id='P1'"),
            sha + "|777|1700000000");
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  EXPECT_EQ(dst.text("PRAGMA integrity_check"), "ok");

  // Done once: the records now describe registered files, and the old token has gone stale.
  const auto again = preview();
  EXPECT_EQ(actions(again), (std::vector<std::string>{"P1:existing", "V1:existing"}));
  EXPECT_EQ(apply_error(plan.token), kStaleToken);
  // A plan with nothing left to restore is still valid: applying it succeeds and counts zero.
  auto nothing = apply(again.token);
  ASSERT_TRUE(nothing.has_value()) << format_app_error(nothing.error());
  EXPECT_EQ(nothing->imported + nothing->relinked, 0u);
}

// The destination already has a row for P1, but its file is gone. Relinking may change where the
// row points and its preview image, and must leave the local name and analyses alone.
TEST_F(RestoreApplyTest, RelinkPointsABrokenReferenceAtTheFileAndKeepsLocalData) {
  const fs::path picture = source_picture("P1", "p1.jpg", 2);
  export_source();
  const std::string sha = test::sha256_hex(test::read_file(picture));

  // The moved-away folder is never created, so the stored path is broken from the start.
  const std::string old_path = (photos.path() / "moved-away" / "p1.jpg").string();
  dst.add_asset_row(
      {.id = "P1", .name = "local name", .store_path = old_path, .thumb_path = "/old/thumb.jpg"});
  // The local caption has to survive the relink. The fingerprint row already holds the file's
  // hash, which lets the last check show that the relink leaves one such row rather than two.
  dst.exec(
      "INSERT INTO analyses (id,asset_id,kind,payload,provider,created_at) VALUES "
      "('local-an','P1','caption','{\"text\":\"本机\"}','local',1);"
      "INSERT INTO creative_file_fingerprints(asset_id,sha256,asset_size,asset_mtime) VALUES "
      "('P1','" +
      sha + "',NULL,NULL); DELETE FROM creative_file_queue;");

  const auto plan = preview();
  ASSERT_EQ(actions(plan), std::vector<std::string>{"P1:relink"});
  auto counts = apply(plan.token);
  ASSERT_TRUE(counts.has_value()) << format_app_error(counts.error());
  EXPECT_EQ(counts->relinked, 1u);
  EXPECT_EQ(counts->imported, 0u);

  const std::string p1 = fs::canonical(picture).string();
  EXPECT_EQ(dst.text("SELECT name||'|'||store_path||'|'||origin_path FROM assets WHERE id='P1'"),
            "local name|" + p1 + "|" + p1);
  const fs::path thumb = dst.text("SELECT thumb_path FROM assets WHERE id='P1'");
  EXPECT_TRUE(fs::is_regular_file(thumb)) << thumb;
  EXPECT_EQ(dst.text("SELECT group_concat(id) FROM analyses WHERE asset_id='P1'"), "local-an");
  // The old path stays listed beside the new one. Which sorts first depends on the scratch
  // folder's name, so the expected text is put together with min and max, matching the query's
  // byte order.
  EXPECT_EQ(dst.text("SELECT group_concat(path,' ; ') FROM (SELECT path FROM external_asset_paths "
                     "WHERE asset_id='P1' ORDER BY path)"),
            std::min(old_path, p1) + " ; " + std::max(old_path, p1));
  EXPECT_EQ(dst.text("SELECT fingerprint FROM external_assets WHERE asset_id='P1'"), sha);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM creative_file_fingerprints WHERE asset_id='P1' AND "
                      "sha256='" +
                      sha + "'"),
            1);
}

TEST_F(RestoreApplyTest, StaleTokenChangesNothing) {
  source_picture("P1", "p1.jpg", 3);
  export_source();
  // Despite its name, this counts the rows at the moment it is called, as
  // assets/external_assets/external_asset_paths. The tests call it before and after a refused
  // apply and compare the texts.
  const auto before_rows = [&] {
    return dst.text(
        "SELECT (SELECT COUNT(*) FROM assets)||'/'||(SELECT COUNT(*) FROM "
        "external_assets)||'/'||(SELECT COUNT(*) FROM external_asset_paths)");
  };

  // A library row that appeared after the preview.
  auto plan = preview();
  // The new row changes what the preview saw, since P1 was unknown to the library before. The
  // baseline is taken after this insert, so the comparison covers just the refused apply.
  dst.add_asset_row({.id = "P1", .store_path = "/gone/p1.jpg"});
  const std::string rows = before_rows();
  EXPECT_EQ(apply_error(plan.token), kStaleToken);
  EXPECT_EQ(before_rows(), rows);

  // A record file rewritten after the preview.
  plan = preview();
  const fs::path record = photos.path() / ".quorvelle" / "P1.json";
  // An added newline leaves the JSON's meaning unchanged, yet the token goes stale: a record
  // counts as changed when its bytes differ.
  test::write_file(record, test::read_file(record) + "\n");
  EXPECT_EQ(apply_error(plan.token), kStaleToken);
  EXPECT_EQ(apply_error(std::string(64, '0')), kStaleToken);
  EXPECT_EQ(before_rows(), rows);
}

// The plan lists the good P1 before the broken Z9, so the check covers work that could already
// have been done for P1 when Z9 fails.
TEST_F(RestoreApplyTest, OneFailingItemRollsBackEveryItem) {
  const fs::path picture = source_picture("P1", "p1.jpg", 4);
  // A "video" that no prober reads, with a record that describes it correctly.
  test::write_file(photos.path() / "broken.mp4", "these bytes are no video");
  export_source();
  // Written by hand because the source library has no asset Z9. The hash matches the bytes of
  // broken.mp4, so the preview accepts the record as an import and the failure comes only in
  // apply. Its tag gives the rollback a row to undo in the tags table as well.
  const Json broken = {{"analyses", Json::array()},
                       {"asset", {{"id", "Z9"}, {"name", "broken"}}},
                       {"file", "broken.mp4"},
                       {"prompts", Json::array()},
                       {"sha256", test::sha256_hex("these bytes are no video")},
                       {"tags", {{{"name", "t"}}}},
                       {"version", 2}};
  test::write_file(photos.path() / ".quorvelle" / "Z9.json", broken.dump(2));

  const auto plan = preview();
  ASSERT_EQ(actions(plan), (std::vector<std::string>{"P1:import", "Z9:import"}));
  // The wording of the failure is left open; what matters is that apply refused. The text is
  // printed if an asset row is found afterwards.
  const std::string error = apply_error(plan.token);
  EXPECT_NE(error, "(applied)");
  // Zero assets means that P1, which could have been imported by itself, was not kept either. The
  // tables that an import fills beside assets are checked one by one.
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM assets"), 0) << error;
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM external_assets"), 0);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM external_asset_paths"), 0);
  EXPECT_EQ(dst.count("SELECT COUNT(*) FROM creative_file_fingerprints"), 0);
  EXPECT_EQ(dst.text("PRAGMA integrity_check"), "ok");
  // The same preview still holds: nothing was written.
  EXPECT_EQ(preview().token, plan.token);
  (void)picture;
}

// The path names a file instead of a folder. The token is not from a preview either, yet the
// folder message comes back, so the scan's own error is reported before the token is judged.
TEST_F(RestoreApplyTest, ScanFailureIsTheRestoreError) {
  test::write_file(photos.path() / "file.jpg", "x");
  auto r = apply_restore(dst.db(), dst.root(), photos.path() / "file.jpg", true, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()), "请选择文件夹");
}

}  // namespace
}  // namespace qv::core::file_workspace
