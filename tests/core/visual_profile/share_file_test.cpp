/*
 * Exports a confirmed visual profile to a JSON file and imports it again, comparing exact bytes,
 * stored fields and error texts. The fixture joins a scratch library to a file environment that
 * can be told to fail, so an export can break off halfway. The refusal cases start from one small
 * valid document and change it, then check that nothing was stored. Profiles must be saved and
 * confirmed before they can be exported, which the fixture does with a save followed by a direct
 * status update.
 */
#include "core/visual_profile/share_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/faulty_file_env.h"
#include "common/python_oracle.h"
#include "common/test_library.h"
#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_admin.h"
#include "core/visual_profile/seed.h"
#include "support/ids.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;
using test::visual::repeat;

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes untouched for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A document that imports as it stands, with one rule by default. Refusal cases alter a copy of
// it, so it has to stay valid or they would fail for the wrong reason.
json share_doc(
    json rules = json::array({{{"category", "light"}, {"value", "暖光"}, {"polarity", "must"}}})) {
  return {{"format", "quorvelle.visual-profile"},
          {"schemaVersion", 1},
          {"name", "海边"},
          {"summary", "摘要"},
          {"sourceVersion", 3},
          {"rules", std::move(rules)}};
}

class ShareTest : public ::testing::Test {
 protected:
  // The library keeps using files_env through this pointer, which is why files_env is declared
  // before lib: it is constructed first and destroyed last.
  ShareTest() : lib(db::LibraryEnv{.files = &files_env}) {}
  std::string confirmed_profile() {
    ProfileDraft d;
    // The quotes and the line break make the export escape something, and the import undo it.
    d.summary = "线条\"清晰\"\n";
    // Saved with the weaker mood rule (0.2) ahead of light (0.9). The export is expected to list
    // light first, so the order in the file does not come from the order in the draft.
    d.rules = {{ids::new_ulid(), "mood", "静", "avoid", 0.2, {}, {}, false},
               {ids::new_ulid(), "light", "暖光", "prefer", 0.9, {}, {}, false}};
    auto conn = lib.db().lock();
    auto id = save_visual_profile_version(conn, "F", "海边系列", d, "[]", 0, "local_baseline");
    // Sets the status straight in the table, because export refuses a profile that is not saved as
    // confirmed.
    conn.execute("UPDATE project_visual_profiles SET status = 'confirmed' WHERE id = ?1", *id)
        .value();
    return *id;
  }
  Result<VisualProfileDetail> import(const std::string& text) {
    return import_visual_profile(lib.db(), text);
  }

  test::FaultyFileEnv files_env;
  test::TestLibrary lib;
};

TEST_F(ShareTest, ExportWritesTheIndentedFileAndImportReadsItBack) {
  const auto id = confirmed_profile();
  const fs::path out = lib.dir().path() / "海边.json";
  ASSERT_TRUE(export_visual_profile(lib.db(), id, out));
  const std::string text = read_all(out);
  // The whole text is pinned: two-space indent, Chinese characters written unescaped and no
  // newline at the end. Rule ids and confidences are not part of the file.
  EXPECT_EQ(text,
            "{\n  \"format\": \"quorvelle.visual-profile\",\n  \"schemaVersion\": 1,\n"
            "  \"name\": \"海边系列\",\n  \"summary\": \"线条\\\"清晰\\\"\\n\",\n"
            "  \"sourceVersion\": 1,\n  \"rules\": [\n    {\n      \"category\": \"light\",\n"
            "      \"value\": \"暖光\",\n      \"polarity\": \"prefer\"\n    },\n    {\n"
            "      \"category\": \"mood\",\n      \"value\": \"静\",\n"
            "      \"polarity\": \"avoid\"\n    }\n  ]\n}");
  // Where python3 is installed, its json module must print the same bytes again, which checks the
  // layout against an independent writer.
  if (test::have_python3()) {
    EXPECT_EQ(test::run_python3("import json,sys\nd=json.loads(sys.stdin.read())\n"
                                "sys.stdout.write(json.dumps(d,indent=2,ensure_ascii=False))",
                                text),
              text);
  }

  // A leading UTF-8 byte order mark must not stop the import. The scope hash below is taken over
  // the text as received, mark included.
  const std::string with_bom = "\xEF\xBB\xBF" + text;
  auto a = import(with_bom);
  ASSERT_TRUE(a) << error_text(a.error());
  auto b = import(with_bom);
  ASSERT_TRUE(b);
  // Importing the same text twice does not make a second version of one profile. The folder id is
  // built from the new profile's own id, so both copies start at version 1.
  EXPECT_NE(a->profile.id, b->profile.id);
  EXPECT_EQ(a->profile.folder_id, "import:" + a->profile.id);
  EXPECT_EQ(a->profile.version, 1);
  EXPECT_EQ(b->profile.version, 1);
  EXPECT_EQ(a->profile.status, "draft");
  EXPECT_EQ(a->profile.extractor, "shared_file");
  EXPECT_EQ(a->profile.summary, "线条\"清晰\"\n");
  EXPECT_EQ(a->source_scope_hash, sha256_hex(with_bom));
  EXPECT_TRUE(a->source_asset_ids.empty());
  ASSERT_EQ(a->rules.size(), 2u);
  EXPECT_EQ(a->rules[0].category, "light");  // confidence 0: by category
  EXPECT_EQ(a->rules[0].confidence, 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets"), 0);
}

TEST_F(ShareTest, ExportRefusalsLeaveTheOldFile) {
  const auto id = confirmed_profile();
  const fs::path out = lib.dir().path() / "keep.json";
  { std::ofstream(out) << "old"; }
  ASSERT_TRUE(archive_visual_profile(lib.db(), id));
  EXPECT_EQ(error_text(export_visual_profile(lib.db(), id, out).error()),
            "请先保存规范，再导出分享");
  EXPECT_EQ(error_text(export_visual_profile(lib.db(), "nobody", out).error()), "视觉设定不存在");
  // No WHERE clause is needed, since this library holds a single profile.
  lib.exec("UPDATE project_visual_profiles SET status = 'confirmed'");
  // Makes writing fail with a full disk partway through the export. The old content must survive,
  // so the target may not be truncated before the new text is complete.
  files_env.fail_writes_after(10, ENOSPC);
  auto full = export_visual_profile(lib.db(), id, out);
  ASSERT_FALSE(full);
  EXPECT_TRUE(error_text(full.error()).starts_with("导出规范失败：")) << error_text(full.error());
  EXPECT_EQ(read_all(out), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.dir().path())) ++entries;
  files_env.heal();
  // keep.json already exists, so a successful export replaces an entry and the number of files
  // stays the same.
  ASSERT_TRUE(export_visual_profile(lib.db(), id, out));
  std::size_t after = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.dir().path())) ++after;
  EXPECT_EQ(after, entries);  // no temporary left behind either time
}

TEST_F(ShareTest, ImportRefusals) {
  const std::string unreadable = "无法读取规范文件，请选择 Quorvelle 导出的视觉规范 JSON";
  const std::string version = "不支持的视觉规范格式或版本，请更新 Quorvelle 后重试";
  const std::string range = "规范名称、摘要或规则数量无效（需有 1–64 条规则）";
  // Replaces one member in a fresh valid document, so the changed member is the reason for the
  // refusal.
  auto with = [](const char* key, json value) {
    json s = share_doc();
    s[key] = std::move(value);
    return s.dump();
  };
  // An unknown member is refused at the top level, while the same thing inside a rule is accepted
  // further down.
  json extra = share_doc();
  extra["x"] = "";
  json rule_extra = share_doc(
      json::array({{{"category", "light"}, {"value", "v"}, {"polarity", "must"}, {"x", 1}}}));
  json rules65 = json::array();
  // Rules in positional form, category, value, polarity. That form is accepted below, so here the
  // count of 65 is what gets refused.
  for (int i = 0; i < 65; ++i) rules65.push_back({"light", "v", "must"});
  // The expected text shows which check answers. Schema versions 256, -1 and 1.0 cannot be read at
  // all, while 2 is read and then refused as unsupported. A negative sourceVersion is readable and
  // fails the range check instead. Category names are case-sensitive, and an ideographic space
  // counts as blank in a name. The last case is only spaces, which is no JSON either, so getting
  // the size text means the size is checked before parsing.
  const std::pair<std::string, std::string> cases[] = {
      {extra.dump(), unreadable},
      {with("schemaVersion", 256), unreadable},
      {with("schemaVersion", -1), unreadable},
      {with("schemaVersion", 1.0), unreadable},
      {with("summary", nullptr), unreadable},
      {share_doc().dump() + " x", unreadable},
      {R"({"format":"quorvelle.visual-profile","format":"quorvelle.visual-profile","schemaVersion":1,"name":"n","summary":"","sourceVersion":1,"rules":[["light","v","must"]]})",
       unreadable},
      {with("schemaVersion", 2), version},
      {with("format", "other"), version},
      {with("sourceVersion", 0), range},
      {with("sourceVersion", -3), range},
      {with("rules", json::array()), range},
      {with("rules", rules65), range},
      {with("name", " \u3000"), range},
      {with("name", repeat("名", 201)), range},
      {with("summary", repeat("摘", 4001)), range},
      {with("rules", json::array({{"light", "v", "must"}, {"Palette", "v", "must"}})),
       "未知视觉类别：Palette"},
      {std::string(kMaxShareBytes + 1, ' '), "规范文件不能超过 256 KB"},
  };
  // The message shows 80 bytes at most, because one of the texts is larger than 256 KB.
  for (const auto& [text, expected] : cases) {
    auto r = import(text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(error_text(r.error()), expected) << text.substr(0, 80);
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);

  // Accepted: an array form, an extra member inside a rule, a value with spaces, and exactly
  // 256 KiB.
  ASSERT_TRUE(import(rule_extra.dump()));
  // The document itself may also be an array, with its fields in the order share_doc lists them.
  // The value is 202 characters with its two blanks, and it has to come back untrimmed.
  const std::string arr = R"(["quorvelle.visual-profile",1,"n","",1,[["light"," )" +
                          repeat("字", 200) + R"( ","must"]]])";
  auto spaced = import(arr);
  ASSERT_TRUE(spaced) << error_text(spaced.error());
  EXPECT_EQ(spaced->rules[0].value, " " + repeat("字", 200) + " ");
  std::string padded = share_doc().dump();
  // JSON allows white space after the document, so padding brings it to the exact limit without
  // changing its meaning.
  padded += std::string(kMaxShareBytes - padded.size(), ' ');
  EXPECT_TRUE(import(padded));
}

}  // namespace
}  // namespace qv::core::visual_profile
