/*
 * Checks how preview_restore turns a folder of side records into a plan, given what the library
 * already holds. A test writes pictures with records below `.quorvelle`, adds library rows through
 * add_asset_row or plain SQL, and then asks the fixture's preview for the plan. Items are compared
 * by action, message and paths, while the token is compared between previews or with a digest
 * worked out from the same data. Rows and files must be in place before the preview they are meant
 * to affect.
 */
#include "core/file_workspace/restore_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// These texts are compared whole with the items' messages, so a change of wording in the plan
// needs the same change here. The last three all go with the action "blocked", where only the
// message tells the reasons apart.
constexpr const char* kImportText = "恢复图片描述、生成参数、标签与提示词";
constexpr const char* kExistingText = "已登记，保留本机创作资料";
constexpr const char* kRelinkText = "修复失效引用，保留本机创作资料与项目关联";
constexpr const char* kDuplicateText = "素材身份或路径重复，保留现有记录";
constexpr const char* kConflictText = "本机记录与随图资料的内容指纹冲突";
constexpr const char* kStillThereText = "原位置仍有文件或暂时无权读取，请先检查原位置";

// A picture and the side record that describes it, in `folder`; the picture's content digest.
std::string plan_media_with_record(const fs::path& folder, const std::string& id,
                                   const std::string& file, int seed) {
  // The picture is written first because the record's digest is taken from the bytes on disk.
  // Another seed gives another content, and so another digest.
  test::write_photo(folder / file, 24, 16, seed);
  const std::string sha = test::sha256_hex(test::read_file(folder / file));
  // Version 2 with a content digest is the form the scan accepts; the empty lists are there
  // because the record is meant to be valid in every member.
  const Json record = {{"analyses", Json::array()},
                       {"asset", {{"id", id}, {"name", id}}},
                       {"file", file},
                       {"prompts", Json::array()},
                       {"sha256", sha},
                       {"tags", Json::array()},
                       {"version", 2}};
  test::write_file(folder / ".quorvelle" / (id + ".json"), record.dump(2));
  return sha;
}

// GoogleTest builds a new fixture for each test, so the library and the folder start fresh there.
// Cases looped over inside one test share both.
class RestorePlanTest : public ::testing::Test {
 protected:
  // A failed preview is reported but does not stop the test, since ASSERT cannot be used in a
  // function that returns a value. The caller then gets an empty plan, which is why callers check
  // the item count before they index. The error is read only when the expectation fails, that is,
  // when there is one.
  RestorePlan preview(const fs::path& root, bool recursive = true) {
    auto plan = preview_restore(lib.db(), root, recursive);
    EXPECT_TRUE(plan.has_value()) << format_app_error(plan.error());
    return plan ? std::move(*plan) : RestorePlan{};
  }

  test::TestLibrary lib;
  test::ScratchDir dir;
};

TEST_F(RestorePlanTest, EachActionAgainstTheLibrary) {
  // The setup runs after the picture and record exist and before the preview, so it can use the
  // real path and digest.
  struct Case {
    const char* what;
    // Sets up the library for asset `id` whose matched picture is `media` (canonical).
    std::function<void(const std::string& id, const fs::path& media, const std::string& sha)> setup;
    const char* action;
    const char* message;
  };
  // A real file outside every case folder: a row that points here has a stored file that still
  // exists but is not the matched picture.
  const fs::path elsewhere = dir / "elsewhere.jpg";
  test::write_file(elsewhere, "another file");
  const auto row = [&](const std::string& id, const std::string& store) {
    lib.add_asset_row({.id = id, .store_path = store});
  };
  const std::vector<Case> cases = {
      {"not in the library", [](auto&, auto&, auto&) {}, "import", kImportText},
      {"registered at this file",
       [&](const std::string& id, const fs::path& m, auto&) { row(id, m.string()); }, "existing",
       kExistingText},
      {"registered with backslashes and the extended prefix",
       [&](const std::string& id, const fs::path& m, auto&) {
         // The literal is the four characters `\\?\`. With the slashes turned, `/t/p.jpg` is
         // stored as `\\?\\t\p.jpg` and must still count as the same file.
         std::string s = "\\\\?\\" + m.string();
         std::replace(s.begin(), s.end(), '/', '\\');
         row(id, s);
       },
       "existing", kExistingText},
      {"registered in another letter case (a different file here)",
       [&](const std::string& id, const fs::path& m, auto&) {
         std::string s = m.string();
         // Only the last three characters change, so `p.jpg` becomes `p.JPG`. Where names are
         // case-sensitive no such file exists, and the result is a relink, not "existing" and not
         // "blocked".
         s.replace(s.size() - 3, 3, "JPG");
         row(id, s);
       },
       "relink", kRelinkText},
      {"stored file gone",
       [&](const std::string& id, auto&, auto&) { row(id, (dir / "gone" / "x.jpg").string()); },
       "relink", kRelinkText},
      {"no stored file",
       [&](const std::string& id, auto&, auto&) {
         // The row is made with a placeholder path, then the column is set to NULL, so the plan
         // meets an asset with no stored path at all.
         row(id, "/x");
         lib.exec("UPDATE assets SET store_path=NULL WHERE id='" + id + "'");
       },
       "relink", kRelinkText},
      {"stored file still there",
       [&](const std::string& id, auto&, auto&) { row(id, elsewhere.string()); }, "blocked",
       kStillThereText},
      {"library fingerprint differs though the path is this file",
       [&](const std::string& id, const fs::path& m, auto&) {
         // The path alone would give "existing", as in the second case; the differing fingerprint
         // has to win over it.
         row(id, m.string());
         lib.exec("INSERT INTO creative_file_fingerprints(asset_id,sha256) VALUES('" + id + "','" +
                  std::string(64, 'a') + "')");
       },
       "blocked", kConflictText},
      {"reference fingerprint differs",
       [&](const std::string& id, const fs::path& m, auto&) {
         // No creative_file_fingerprints row is added here, so the fingerprint in external_assets
         // is the one compared.
         row(id, m.string());
         lib.exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('" + id + "','" +
                  std::string(64, 'b') + "')");
       },
       "blocked", kConflictText},
      {"stored fingerprint agrees, reference's is not asked",
       [&](const std::string& id, const fs::path& m, const std::string& sha) {
         // The two tables disagree on purpose. The result is "existing" only if the agreeing
         // creative_file_fingerprints value settles the matter and the other one is a mere
         // fallback.
         row(id, m.string());
         lib.exec("INSERT INTO creative_file_fingerprints(asset_id,sha256) VALUES('" + id + "','" +
                  sha + "')");
         lib.exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('" + id + "','" +
                  std::string(64, 'b') + "')");
       },
       "existing", kExistingText},
      {"the file is another asset's stored file",
       [&](const std::string& id, const fs::path& m, auto&) { row(id + "-other", m.string()); },
       "blocked", kDuplicateText},
      {"the file is another asset's referenced path",
       [&](const std::string& id, const fs::path& m, auto&) {
         // The other asset's own stored path leads elsewhere, so just the external_asset_paths row
         // ties it to this picture.
         row(id + "-other", "/elsewhere/o.jpg");
         lib.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('" + id + "-other','" +
                  m.string() + "')");
       },
       "blocked", kDuplicateText},
      {"the asset's stored path is another asset's referenced path",
       [&](const std::string& id, auto&, auto&) {
         // The old file does not exist, so without the other asset's claim on that path this would
         // be a relink, as in "stored file gone".
         const std::string old = (dir / "gone" / (id + ".jpg")).string();
         row(id, old);
         row(id + "-other", "/elsewhere/o2.jpg");
         lib.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('" + id + "-other','" +
                  old + "')");
       },
       "blocked", kDuplicateText},
      {"its own referenced path is no conflict",
       [&](const std::string& id, const fs::path& m, auto&) {
         row(id, m.string());
         lib.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('" + id + "','" +
                  m.string() + "')");
       },
       "existing", kExistingText},
  };
  // All cases share one library, so the index keeps them apart: case 3 has folder `case3`, id `C3`
  // and seed 103. Rows left by earlier cases then match neither its id nor its path.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / fmt::format("case{}", i);
    const std::string id = fmt::format("C{}", i);
    const std::string sha = plan_media_with_record(folder, id, "p.jpg", 100 + static_cast<int>(i));
    // The plan reports canonical paths, and the rows must hold the same text to match.
    // fs::canonical throws for a missing file, so the picture has to exist by now.
    const fs::path media = fs::canonical(folder / "p.jpg");
    c.setup(id, media, sha);
    const auto plan = preview(folder, false);
    ASSERT_EQ(plan.items.size(), 1u);
    const auto& item = plan.items[0];
    EXPECT_EQ(item.action, c.action);
    EXPECT_EQ(item.message, c.message);
    EXPECT_EQ(item.asset_id, id);
    EXPECT_EQ(item.file, media.string());
    EXPECT_EQ(item.record_path, (fs::canonical(folder) / ".quorvelle" / (id + ".json")).string());
  }
}

// On Linux a lookup below a plain file gives ENOTDIR instead of ENOENT. The plan must not take
// that for a missing file: it blocks, with the same text as for a file still in place, where a
// relink would drop the old path unchecked.
TEST_F(RestorePlanTest, StoredFileThatCannotBeAskedBlocks) {
  plan_media_with_record(dir / "pics", "A1", "p.jpg", 1);
  // A stored path below a plain file: asking fails, but not with "not found".
  test::write_file(dir / "plain.jpg", "x");
  lib.add_asset_row({.id = "A1", .store_path = (dir / "plain.jpg" / "old.jpg").string()});
  const auto plan = preview(dir / "pics");
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0].action, "blocked");
  EXPECT_EQ(plan.items[0].message, kStillThereText);
}

// Covers both kinds of clash, one id with two pictures and one picture with two ids. No member of
// a clashing group is preferred, and a record outside the groups stays importable.
TEST_F(RestorePlanTest, DuplicatesWithinOneScanAreBlockedTogether) {
  // Two folders carry records of the same asset; two records of one folder describe one file.
  plan_media_with_record(dir / "one", "SAME", "p.jpg", 1);
  plan_media_with_record(dir / "two", "SAME", "p.jpg", 2);
  const std::string sha = plan_media_with_record(dir / "three", "X1", "p.jpg", 3);
  // Only the id is changed. File name and digest stay, so both records resolve to the one picture
  // in `three`.
  Json second = Json::parse(test::read_file(dir / "three/.quorvelle/X1.json"));
  second["asset"]["id"] = "X2";
  test::write_file(dir / "three/.quorvelle/X2.json", second.dump());
  plan_media_with_record(dir / "four", "ALONE", "p.jpg", 4);

  const auto plan = preview(dir.path());
  ASSERT_EQ(plan.items.size(), 5u);
  std::map<std::string, std::vector<std::string>> by_id;
  // The id may be dereferenced because all five records are accepted ones; an item made from a
  // refusal has none.
  for (const auto& item : plan.items) by_id[*item.asset_id].push_back(item.message);
  EXPECT_EQ(by_id["SAME"], (std::vector<std::string>{kDuplicateText, kDuplicateText}));
  EXPECT_EQ(by_id["X1"], std::vector<std::string>{kDuplicateText});
  EXPECT_EQ(by_id["X2"], std::vector<std::string>{kDuplicateText});
  EXPECT_EQ(by_id["ALONE"], std::vector<std::string>{kImportText});
}

TEST_F(RestorePlanTest, EmptyFolderTokenAndRefusalsAfterRecords) {
  fs::create_directories(dir / "empty");
  const auto empty = preview(dir / "empty");
  EXPECT_TRUE(empty.items.empty());
  // With no records the token is the digest of two empty lists, the items and the fingerprint
  // lines.
  EXPECT_EQ(empty.token, test::sha256_hex("[[],[]]"));

  plan_media_with_record(dir / "b", "B1", "p.jpg", 5);
  // This is valid JSON but not an object, so it is refused. Its folder `a` sorts before `b`, yet
  // it must come second, because refusals follow the accepted records.
  test::write_file(dir / "a" / ".quorvelle" / "broken.json", "[]");
  const auto plan = preview(dir.path());
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].asset_id, "B1");
  EXPECT_EQ(plan.items[1].asset_id, std::nullopt);
  EXPECT_EQ(plan.items[1].action, "blocked");
  EXPECT_EQ(plan.items[1].file, "broken.json");
}

TEST_F(RestorePlanTest, TokenFollowsRecordsPathsAndFingerprints) {
  plan_media_with_record(dir / "pics", "A1", "p.jpg", 6);
  const fs::path media = fs::canonical(dir / "pics/p.jpg");
  lib.add_asset_row({.id = "A1", .store_path = media.string()});
  const std::string first = preview(dir.path()).token;
  EXPECT_EQ(preview(dir.path()).token, first) << "an unchanged folder and library";

  // One more byte of white space in the record: same decisions, another token.
  const fs::path record = dir / "pics/.quorvelle/A1.json";
  // Trailing white space leaves the parsed record as it was but changes the digest of its bytes,
  // which the token covers.
  test::write_file(record, test::read_file(record) + " ");
  const std::string touched = preview(dir.path()).token;
  EXPECT_NE(touched, first);

  // The stored path is part of the token: moved away and back.
  lib.exec("UPDATE assets SET store_path='/gone/p.jpg' WHERE id='A1'");
  const auto moved = preview(dir.path());
  EXPECT_EQ(moved.items[0].action, "relink");
  EXPECT_NE(moved.token, touched);
  // Going back to the earlier path must bring the earlier token back: it depends on the present
  // state and not on the changes in between.
  lib.exec("UPDATE assets SET store_path='" + media.string() + "' WHERE id='A1'");
  EXPECT_EQ(preview(dir.path()).token, touched);

  // The fingerprint agrees with the picture, so the action stays "existing" and only the token can
  // show the new row.
  lib.exec("INSERT INTO creative_file_fingerprints(asset_id,sha256) VALUES('A1','" +
           test::sha256_hex(test::read_file(media)) + "')");
  const auto fingerprinted = preview(dir.path());
  EXPECT_EQ(fingerprinted.items[0].action, "existing");
  EXPECT_NE(fingerprinted.token, touched) << "the library's fingerprint is part of the token";
}

// Python's json.dumps(..., ensure_ascii=False, separators=(",",":")) and hashlib as the
// independent writer of the token's text, over names with control characters, quotes,
// backslashes, slashes, non-ASCII text and bytes that are not UTF-8.
TEST_F(RestorePlanTest, TokenAgreesWithPython) {
  if (!test::have_python3()) GTEST_SKIP() << "python3 is not available";
  const std::string odd = "odd\x01\t\"q\"\\ 门 \x7f \xff";
  const fs::path root = dir / "root";
  const std::string sha_a = plan_media_with_record(root / odd, "A1", "p.jpg", 7);
  const std::string sha_b = plan_media_with_record(root / "plain", "B1", "q.jpg", 8);
  // A version 1 record is refused. It adds an item but no fingerprint line, so there are three
  // items and two lines.
  test::write_file(root / odd / ".quorvelle" / "x\x02.json", "{\"version\":1}");
  const fs::path media_b = fs::canonical(root / "plain/q.jpg");
  lib.add_asset_row({.id = "B1", .store_path = media_b.string()});
  // An equal fingerprint keeps B1 free of conflict and fills the last member of its line with
  // something other than null.
  lib.exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('B1','" + sha_b + "')");

  const auto plan = preview(root);
  ASSERT_EQ(plan.items.size(), 3u);
  EXPECT_NE(plan.items[0].record_path.find("\xEF\xBF\xBD"), std::string::npos)
      << "the byte that is not UTF-8 is replaced";

  // The items as the reply carries them, members in their order, and the fingerprint lines from
  // the files and rows themselves.
  OJson items = OJson::array();
  // ordered_json keeps members in the order they are added, while plain json would sort them by
  // name. The token is a digest of text, so the order matters.
  for (const auto& item : plan.items) {
    items.push_back({{"record_path", item.record_path},
                     {"file", item.file},
                     {"asset_id", item.asset_id ? OJson(*item.asset_id) : OJson(nullptr)},
                     {"action", item.action},
                     {"message", item.message}});
  }
  const auto record_digest = [&](const fs::path& folder, const std::string& id) {
    return test::sha256_hex(test::read_file(folder / ".quorvelle" / (id + ".json")));
  };
  OJson lines = OJson::array();
  // A line holds the record's digest, the picture's digest, the stored path and the library's
  // fingerprint. A1 has no row, hence its two nulls.
  lines.push_back({record_digest(root / odd, "A1"), sha_a, nullptr, nullptr});
  lines.push_back({record_digest(root / "plain", "B1"), sha_b, media_b.string(), sha_b});
  // dump throws on strings that are not UTF-8. It works here because the plan has already replaced
  // the odd byte and the one path added by hand is from the folder with a plain name.
  const OJson input = {{"items", items}, {"lines", lines}};
  const std::string expected = test::run_python3(
      "import hashlib, json, sys\n"
      "d = json.loads(sys.stdin.read())\n"
      "w = lambda v: json.dumps(v, ensure_ascii=False, separators=(',', ':'))\n"
      "t = '[' + w(d['items']) + ',' + w(d['lines']) + ']'\n"
      "print(hashlib.sha256(t.encode('utf-8')).hexdigest(), end='')\n",
      input.dump());
  EXPECT_EQ(plan.token, expected);
}

}  // namespace
}  // namespace qv::core::file_workspace
