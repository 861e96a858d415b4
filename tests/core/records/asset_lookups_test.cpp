/*
 * Checks the read side of asset records: an asset with its latest caption and annotation, assets
 * found by file path, the analyses of an asset and the assets of one conversation. Annotation text
 * is turned into an extra caption section, whether it comes from an analysis row or from a JSON
 * file beside an image. Path lookups try library assets first and then image files in the
 * annotations folder, which must not lead outside it. The tests set creation times by SQL, since
 * rows written in quick succession could otherwise tie.
 */
#include "core/records/asset_lookups.h"

#include <gtest/gtest.h>

#include "core/assets/library_test_util.h"
#include "core/records/analyses.h"

namespace qv::core::records {
namespace {

namespace fs = std::filesystem;
using assets::testing::make_asset;
using qv::test::TestLibrary;
using Ids = std::vector<std::string>;

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

TEST(AssetWithCaptionLookup, CaptionAndAnnotationExtras) {
  TestLibrary lib;
  for (const char* id : {"A1", "A2", "A3", "A4"}) {
    ASSERT_TRUE(assets::insert_asset(lib.db(), make_asset(id, id)));
  }
  lib.exec("UPDATE assets SET library_hidden=1 WHERE id='A4'");
  ASSERT_TRUE(insert_analysis(
      lib.db(), {"C1",
                 "A1",
                 "caption",
                 R"({"text":"old","sections":[{"title":"x","body":"y"}],"parse_status":"partial"})",
                 {},
                 {}}));
  // Moves the first caption 100 back, so C2 is the newer one even when both were inserted within
  // the same clock tick.
  lib.exec("UPDATE analyses SET created_at = created_at - 100 WHERE id='C1'");
  ASSERT_TRUE(insert_analysis(
      lib.db(),
      {"C2",
       "A1",
       "caption",
       R"({"text":"new","sections":[{"title":"构图","body":"居中"}],"dimensions":{"composition":"居中"},"parse_status":"partial"})",
       {},
       {}}));
  // Two annotations at the same time: the one inserted last wins.
  ASSERT_TRUE(insert_analysis(
      lib.db(), {"N1", "A1", "annotation", R"({"shapes":[{"token":"旧"}]})", {}, {}}));
  ASSERT_TRUE(insert_analysis(
      lib.db(),
      {"N2", "A1", "annotation", R"({"shapes":[{"token":"新"},{"token":"二"}]})", {}, {}}));
  // Runs before N3 and N4 are inserted, so it gives N1 and N2 the same time and leaves the later
  // ones alone.
  lib.exec("UPDATE analyses SET created_at = 5000 WHERE kind='annotation'");
  // A2: no caption, one annotation. A3: caption already holding a "标注" section.
  ASSERT_TRUE(insert_analysis(lib.db(),
                              {"N3", "A2", "annotation", R"({"shapes":[{"token":"t"}]})", {}, {}}));
  ASSERT_TRUE(
      insert_analysis(lib.db(), {"C3",
                                 "A3",
                                 "caption",
                                 R"({"text":"c","sections":[{"title":"标注","body":"own"}]})",
                                 {},
                                 {}}));
  ASSERT_TRUE(insert_analysis(
      lib.db(), {"N4", "A3", "annotation", R"({"shapes":[{"token":"other"}]})", {}, {}}));

  auto conn = lib.db().lock();
  auto a1 = get_asset_with_caption(conn, "A1");
  ASSERT_TRUE(a1 && *a1) << (a1 ? "" : format_app_error(a1.error()));
  EXPECT_EQ((*a1)->caption, "new");
  EXPECT_EQ((*a1)->parse_status, "partial");
  ASSERT_TRUE((*a1)->sections);
  // The caption's own section comes first and the annotation is appended. The two shapes of N2 are
  // joined to "新；二", and "anno:N2" names the row they came from.
  EXPECT_EQ(*(*a1)->sections, (std::vector<assets::CaptionSection>{{"构图", "居中", std::nullopt},
                                                                   {"标注", "新；二", "anno:N2"}}));

  auto a2 = *get_asset_with_caption(conn, "A2");
  ASSERT_TRUE(a2);
  // Without a caption the caption fields stay empty, but the annotation still produces a section.
  EXPECT_EQ(a2->caption, std::nullopt);
  EXPECT_EQ(a2->dimensions, std::nullopt);
  EXPECT_EQ(a2->parse_status, std::nullopt);
  EXPECT_EQ(*a2->sections, (std::vector<assets::CaptionSection>{{"标注", "t", "anno:N3"}}));

  auto a3 = *get_asset_with_caption(conn, "A3");
  // A caption that already has a "标注" section keeps it: the text of N4 is not added, and the
  // section has no annotation id.
  EXPECT_EQ(*a3->sections, (std::vector<assets::CaptionSection>{{"标注", "own", std::nullopt}}));

  auto a4 = *get_asset_with_caption(conn, "A4");
  // Being hidden does not keep an asset from being looked up by its id.
  ASSERT_TRUE(a4);
  EXPECT_TRUE(a4->asset.library_hidden);
  EXPECT_FALSE(*get_asset_with_caption(conn, "missing"));
}

TEST(ResolveByStorePath, LibraryAssetsProjectsAndAnnotationFiles) {
  TestLibrary lib;
  const fs::path annotations = lib.dir() / "annotations";
  fs::create_directories(annotations);
  // This image lies in the annotations folder and is also the library asset L1, so either lookup
  // could claim it.
  const std::string in_lib = (annotations / "LIBIMG.png").string();
  qv::test::write_file(in_lib, kPng);
  assets::Asset a = make_asset("L1", "lib");
  a.store_path = in_lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), a));
  assets::Asset b = make_asset("L2", "other");
  b.store_path = "/store/b.png";
  b.library_hidden = true;
  ASSERT_TRUE(assets::insert_asset(lib.db(), b));
  lib.exec(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
      "('P1','One','/w1','k1',1);"
      "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P1','L2',1)");

  const std::string plain = (annotations / "ANNO1.png").string();
  qv::test::write_file(plain, kPng);
  const std::string with_side = (annotations / "ANNO2.jpg").string();
  qv::test::write_file(with_side, kPng);
  // The side file says "webp" although the image is a .jpg; the lookup is expected to report what
  // the side file says.
  qv::test::write_file(
      annotations / "ANNO2.json",
      R"({"name":"标注图","ext":"webp","annotation":{"shapes":[{"token":"猫"}]}})");
  const std::string no_text = (annotations / "ANNO3.png").string();
  qv::test::write_file(no_text, kPng);
  // A name that is not text and an empty list of shapes: the file is still found, named after its
  // stem and without sections.
  qv::test::write_file(annotations / "ANNO3.json", R"({"name":5,"annotation":{"shapes":[]}})");
  // Ways out of the folder that a plain prefix test would let through.
  const fs::path outside = lib.dir() / "secret.png";
  qv::test::write_file(outside, kPng);
  // As text this path starts with the annotations folder, but it leads to the file outside.
  const std::string dotdot = (annotations / ".." / "secret.png").string();
  fs::create_directories(annotations / "sub");
  // This link inside the folder points back at its parent, so "linked/secret.png" also starts with
  // the right text and ends up outside.
  fs::create_directory_symlink(lib.dir().path(), annotations / "linked");
  const std::string via_link = (annotations / "linked" / "secret.png").string();
  fs::create_symlink(outside, annotations / "filelink.png");
  const std::string file_link = (annotations / "filelink.png").string();

  auto conn = lib.db().lock();
  const std::vector<std::string> paths = {
      in_lib, "/store/b.png", plain,    with_side, no_text,
      plain,  dotdot,         via_link, file_link, (annotations / "sub").string()};
  auto all = resolve_assets_by_store_paths(conn, paths, std::nullopt, annotations);
  ASSERT_TRUE(all) << format_app_error(all.error());
  // Ten paths go in. One is a repeat, and four give nothing: the two ways out, the linked file and
  // the plain directory. That leaves 10 - 1 - 4 = 5.
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(all->at(in_lib).asset.id, "L1");
  EXPECT_EQ(all->at("/store/b.png").asset.id, "L2");
  const auto& p = all->at(plain);
  EXPECT_EQ(p.asset.id, "ANNO1");
  EXPECT_EQ(p.asset.name, "ANNO1");
  EXPECT_EQ(p.asset.ext, "png");
  EXPECT_EQ(p.asset.source, "annotation");
  EXPECT_EQ(p.asset.width, 1);
  // 67 is the length of the PNG constant in bytes: size and dimensions are read from the file, as
  // no row describes it.
  EXPECT_EQ(p.asset.size, 67);
  EXPECT_EQ(p.asset.duration, 0.0);
  // The image serves as its own thumbnail.
  EXPECT_EQ(p.asset.thumb_path, plain);
  EXPECT_FALSE(p.sections);
  const auto& s = all->at(with_side);
  EXPECT_EQ(s.asset.name, "标注图");
  EXPECT_EQ(s.asset.ext, "webp");
  // The section has the same form as one from an analysis row, with the file's stem in place of
  // the row's id.
  EXPECT_EQ(*s.sections, (std::vector<assets::CaptionSection>{{"标注", "猫", "anno:ANNO2"}}));
  EXPECT_EQ(all->at(no_text).asset.name, "ANNO3");
  EXPECT_FALSE(all->at(no_text).sections);

  // With a project: L1 is not a member, so its path comes back as an annotation file instead.
  auto in_project =
      resolve_assets_by_store_paths(conn, {in_lib, "/store/b.png"}, "P1", annotations);
  ASSERT_TRUE(in_project);
  EXPECT_EQ(in_project->at(in_lib).asset.id, "LIBIMG");
  EXPECT_EQ(in_project->at("/store/b.png").asset.id, "L2");
  // Without an annotations folder there is nothing to fall back on, and the path is left out of
  // the map without an error.
  auto no_folder = resolve_assets_by_store_paths(conn, {in_lib}, "P1", std::nullopt);
  EXPECT_TRUE(no_folder->empty());
  EXPECT_TRUE(resolve_assets_by_store_paths(conn, {}, std::nullopt, annotations)->empty());
}

TEST(AnalysisLookups, ListLatestHasAndUlidNames) {
  TestLibrary lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), make_asset("A1", "a")));
  ASSERT_TRUE(insert_analysis(lib.db(), {"X1", "A1", "caption", R"({"text":"first"})", "p", {}}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"X2", "A1", "caption", R"({"text":"second"})", {}, {}}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"X3", "A1", "classify", R"({})", {}, {}}));
  // Fixes the order for the checks below: X2 at 20, X1 at 10, and X3 without a time, which comes
  // last in a newest-first list.
  lib.exec(
      "UPDATE analyses SET created_at = 10 WHERE id='X1';"
      "UPDATE analyses SET created_at = 20 WHERE id='X2';"
      "UPDATE analyses SET created_at = NULL WHERE id='X3'");
  auto list = list_asset_analyses(lib.db(), "A1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "X2");
  EXPECT_EQ((*list)[1], (AnalysisRecord{"X1", "A1", "caption", R"({"text":"first"})", "p", 10}));
  EXPECT_EQ((*list)[2].created_at, std::nullopt);
  EXPECT_TRUE(list_asset_analyses(lib.db(), "none")->empty());

  EXPECT_EQ(*latest_caption_text(lib.db(), "A1"), "second");
  EXPECT_EQ(*latest_caption_text(lib.db(), "none"), std::nullopt);
  lib.exec("UPDATE analyses SET payload='{\"text\":7}' WHERE id='X2'");
  // The newest caption has a number where its text should be. That is an error, and the older
  // valid caption is not used instead; an asset with no caption at all gave an empty value above.
  EXPECT_FALSE(latest_caption_text(lib.db(), "A1"));

  EXPECT_TRUE(*asset_has_analysis(lib.db(), "A1", "classify"));
  EXPECT_FALSE(*asset_has_analysis(lib.db(), "A1", "annotation"));

  EXPECT_TRUE(is_ulid_json_name("01hzx9abcdefghjkmnpqrstvwx.json"));
  // Larger than a ULID can be, since the first character of a real one is at most 7: length and
  // alphabet are checked, not the range.
  EXPECT_TRUE(is_ulid_json_name("ZZZZZZZZZZZZZZZZZZZZZZZZZZ.json"));
  // The id may be in either case, but the extension has to be lower case.
  EXPECT_FALSE(is_ulid_json_name("01HZX9ABCDEFGHJKMNPQRSTVWX.JSON"));
  // "I" is not in the alphabet ULIDs use.
  EXPECT_FALSE(is_ulid_json_name("01HZX9ABCDEFGHJKMNPQRSTVWI.json"));
  // One character short, 25 instead of 26.
  EXPECT_FALSE(is_ulid_json_name("01HZX9ABCDEFGHJKMNPQRSTVW.json"));
}

TEST(ConversationGroup, SessionsOfOneConversation) {
  TestLibrary lib;
  auto add = [&](const char* id, std::optional<std::string> session, bool hidden = false) {
    assets::Asset a = make_asset(id, id);
    a.generation_session_id = std::move(session);
    a.library_hidden = hidden;
    ASSERT_TRUE(assets::insert_asset(lib.db(), a));
  };
  add("G1", "s1");
  add("G2", "s2");
  add("G3", "s3");
  // G4 and G6 share the session of G1 but are hidden, while G5 has no session at all.
  add("G4", "s1", true);
  add("G5", std::nullopt);
  add("G6", "s1", true);
  // Sessions s1 and s2 belong to the same conversation, so its assets are gathered across both.
  ASSERT_TRUE(link_generation_conversation(lib.db(), "s1", "c1"));
  ASSERT_TRUE(link_generation_conversation(lib.db(), "s2", "c1"));
  ASSERT_TRUE(link_generation_conversation(lib.db(), "s3", "c2"));
  lib.exec(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
      "('P1','One','/w1','k1',1);"
      "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P1','G2',1)");

  auto ids = [&](const char* id, std::optional<std::string> project) {
    Ids out;
    auto found = list_conversation_assets(lib.db(), id, project);
    EXPECT_TRUE(found);
    for (const auto& a : found.value()) out.push_back(a.id);
    return out;
  };
  // G2 comes in through its own session s2, and the hidden G4 and G6 are left out.
  EXPECT_EQ(ids("G1", std::nullopt), (Ids{"G1", "G2"}));
  EXPECT_EQ(ids("G3", std::nullopt), (Ids{"G3"}));
  // G1 is not in P1 but still decides which conversation is meant; the project then narrows the
  // list to G2.
  EXPECT_EQ(ids("G1", "P1"), (Ids{"G2"}));
  // An asset without a session belongs to no conversation, so the list is empty and does not even
  // hold the asset itself.
  EXPECT_EQ(ids("G5", std::nullopt), (Ids{}));
  // Asking through a hidden asset gives nothing, although its session leads to a conversation with
  // visible assets.
  EXPECT_EQ(ids("G4", std::nullopt), (Ids{}));
}

}  // namespace
}  // namespace qv::core::records
