/*
 * Drives export_flattened_layers on a throwaway library: a source asset, a layer document and a
 * flattened picture as a data URL go in, and a new asset comes out. Normal mode makes another
 * asset on each call and saves the document as its workspace. Workflow mode hides the asset, links
 * it to a project and records a key made from source and document, by which a repeat finds the
 * same asset. The last test pins the canonical JSON text on which that key rests.
 */
#include "core/layers/flattened_export.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/test_library.h"
#include "core/layers/canonical_json.h"
#include "core/layers/document.h"
#include "core/layers/storage.h"

namespace qv::core::layers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestLibrary;

std::string png_url(std::uint8_t shade = 40) {
  return test::data_url(
      "image/png", test::encode_picture(test::solid(8, 6, shade, 90, 140), test::ImageFormat::Png));
}

json layer(const std::string& id, bool background, bool visible, const std::string& name) {
  return {{"id", id},
          {"background", background},
          {"visible", visible},
          {"x", 0},
          {"y", 0},
          {"width", 8},
          {"height", 6},
          {"opacity", 1},
          {"dataUrl", png_url()},
          {"name", name}};
}

json document() {
  return {{"schemaVersion", 1},
          {"width", 8},
          {"height", 6},
          {"layers", {layer("bg", true, false, "背景"), layer("l1", false, true, "人物")}}};
}

// Each test gets its own library with one source asset, SRC, and one project, P1, so ids such as
// "gone" and "P9" are certain to be unknown.
struct Fixture {
  TestLibrary lib;
  std::mutex lock;
  Fixture() {
    lib.add_asset_row({.id = "SRC", .name = "海报"});
    lib.add_project("P1");
  }
  Result<assets::Asset> run(FlattenedExport request) {
    return export_flattened_layers(lib.paths(), nullptr, lib.db(), lock, request);
  }
};

TEST(FlattenedExport, NormalModeMakesANewAssetEveryTimeAndKeepsTheDocument) {
  Fixture f;
  FlattenedExport request{.asset_id = "SRC", .document = document(), .data_url = png_url()};
  auto first = f.run(request);
  ASSERT_TRUE(first) << test::error_text(first);
  auto second = f.run(request);
  ASSERT_TRUE(second) << test::error_text(second);
  // An identical request still makes another asset, since reuse is tied to the workflow flag.
  EXPECT_NE(first->id, second->id);
  for (const auto& a : {*first, *second}) {
    EXPECT_EQ(a.name, "海报-分层编辑");
    EXPECT_FALSE(a.origin_path);
    EXPECT_FALSE(a.library_hidden);
    EXPECT_EQ(f.lib.text("SELECT name || '|' || ifnull(origin_path,'-') || '|' || source FROM "
                         "assets WHERE id='" +
                         a.id + "'"),
              "海报-分层编辑|-|layer-edit");
    // Each new asset has a workspace record of its own. The outer check catches a failed load and
    // the inner one an absent record, hence the double dereference below.
    auto stored = load_layer_workspace(f.lib.root(), f.lib.db(), a.id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(**stored, (json{{"document", document()}, {"pending", nullptr}}));
  }
  // Only the two workspace files stay in `layers`: the temporary pictures are gone.
  std::size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(layers_dir(f.lib.root()))) {
    pngs += e.path().extension() == ".png";
  }
  EXPECT_EQ(pngs, 0u);
  EXPECT_EQ(f.lib.count("SELECT count(*) FROM analyses WHERE kind='workflow_layer_product'"), 0);
}

TEST(FlattenedExport, WorkflowModeGivesBackTheFirstAssetForTheSameDocument) {
  Fixture f;
  json doc = document();
  FlattenedExport request{.asset_id = "SRC",
                          .document = doc,
                          .data_url = png_url(),
                          .project_id = "P1",
                          .workflow = true};
  auto first = f.run(request);
  ASSERT_TRUE(first) << test::error_text(first);
  EXPECT_EQ(first->name, "海报-人物");
  EXPECT_TRUE(first->library_hidden);
  EXPECT_EQ(f.lib.count("SELECT count(*) FROM project_assets WHERE project_id='P1' AND "
                        "asset_id='" +
                        first->id + "'"),
            1);
  // Read this while there is just one product record, as the query names no order. The payload is
  // the hex SHA-256 of the asset id, one zero byte and the canonical document.
  const std::string key =
      f.lib.text("SELECT payload FROM analyses WHERE kind='workflow_layer_product'");
  EXPECT_EQ(key, workflow_source_key("SRC", doc));
  if (test::have_python3()) {
    // An independent reading of the key: sorted keys, no spaces, UTF-8 kept.
    const std::string oracle = test::run_python3(
        "import sys,json,hashlib\n"
        "d=json.loads(sys.stdin.read())\n"
        "b=b'SRC\\x00'+json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)"
        ".encode()\n"
        "print(hashlib.sha256(b).hexdigest(),end='')",
        doc.dump());
    EXPECT_EQ(key, oracle);
  }

  // The same document again, written in another member order: nothing new; the picture is not
  // even looked at.
  request.document = json::parse(doc.dump());
  request.data_url = "not a picture";
  auto again = f.run(request);
  ASSERT_TRUE(again) << test::error_text(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(f.lib.count("SELECT count(*) FROM assets WHERE source='layer-edit'"), 1);

  // A layer moved by one pixel is another document.
  request.document["layers"][1]["x"] = 1;
  // The changed document no longer matches the stored key, so this run does make an asset and
  // needs a real picture again.
  request.data_url = png_url(41);
  auto moved = f.run(request);
  ASSERT_TRUE(moved) << test::error_text(moved);
  EXPECT_NE(moved->id, first->id);

  // The earlier asset deleted: a new one and a second product record; the newest wins after.
  f.lib.exec("UPDATE analyses SET created_at=1 WHERE kind='workflow_layer_product'");
  // With the existing records set back to created_at 1, the record written next is the newest even
  // if the whole test runs within one second. The asset row is gone, so the old record must not
  // lead back to the first id.
  f.lib.exec("DELETE FROM assets WHERE id='" + first->id + "'");
  request.document = doc;
  auto remade = f.run(request);
  ASSERT_TRUE(remade) << test::error_text(remade);
  EXPECT_NE(remade->id, first->id);
  auto found = find_workflow_layer_product(f.lib.db(), key);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, remade->id);
}

TEST(FlattenedExport, NamesAndRefusals) {
  Fixture f;
  // The name suffix comes from a visible layer. With none visible it falls back to 分层产物; with both
  // visible it is 背景, the first entry of the array.
  json hidden = document();
  hidden["layers"][1]["visible"] = false;
  json background_visible = document();
  background_visible["layers"][0]["visible"] = true;
  for (const auto& [doc, name] : std::vector<std::pair<json, std::string>>{
           {hidden, "海报-分层产物"}, {background_visible, "海报-背景"}}) {
    auto a = f.run({.asset_id = "SRC",
                    .document = doc,
                    .data_url = png_url(),
                    .project_id = "P1",
                    .workflow = true});
    ASSERT_TRUE(a) << test::error_text(a);
    EXPECT_EQ(a->name, name);
  }

  // A JPEG goes through a temporary ".png" and is stored as the JPEG it is.
  const std::string jpeg =
      test::encode_picture(test::solid(8, 6, 1, 2, 3), test::ImageFormat::Jpeg);
  // Normal mode accepts a null document, so a picture can be exported with no layers behind it.
  auto j = f.run(
      {.asset_id = "SRC", .document = nullptr, .data_url = test::data_url("image/jpeg", jpeg)});
  ASSERT_TRUE(j) << test::error_text(j);

  // Counted after the exports that succeed, so a difference at the end can only come from a
  // refused request.
  const std::int64_t assets_before = f.lib.count("SELECT count(*) FROM assets");
  struct Refusal {
    FlattenedExport request;
    std::string text;
  };
  json broken = document();
  broken["layers"][1]["opacity"] = 2;
  // Each entry departs from a good request in one point, which ties its text to that point. The P9
  // entry leaves workflow off, so it also shows that a project id is checked in normal mode.
  const std::vector<Refusal> refusals = {
      {{.asset_id = "gone", .document = document(), .data_url = png_url()}, "原素材已不存在"},
      {{.asset_id = "SRC", .document = document(), .data_url = png_url(), .project_id = "P9"},
       "目标项目已不存在"},
      {{.asset_id = "SRC", .document = broken, .data_url = png_url()}, kLayerDataInvalidText},
      {{.asset_id = "SRC", .document = document(), .data_url = png_url(), .workflow = true},
       "工作流产物必须归属画板"},
      {{.asset_id = "SRC", .document = document(), .data_url = "data:image/gif;base64,R0lG"},
       kLayerDataInvalidText},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(test::error_text(f.run(r.request)), r.text) << r.text;
  }
  EXPECT_EQ(f.lib.count("SELECT count(*) FROM assets"), assets_before);
  for (const auto& e : fs::directory_iterator(layers_dir(f.lib.root()))) {
    EXPECT_NE(e.path().extension(), ".png") << e.path();
  }
}

// The exact text matters because one changed character gives another workflow key. The integer 100
// stays 100 while the float 1e2 becomes 100.0; 1e15 is written out but 1e16 keeps its exponent; an
// integer too large for 64 bits is read as a double. Keys are ordered by byte, so Z (0x5A) comes
// before z (0x7A), and é (0xC3 0xA9) is last. Control characters are escaped, but / and U+2028
// stay as they are.
TEST(CanonicalJson, NumbersTextsAndKeyOrder) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {"100", "100"},
      {"-7", "-7"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"1e21", "1e21"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"0.1", "0.1"},
      {"1.5e-7", "1.5e-7"},
      {"0.0001", "0.0001"},
      {"-0.0", "-0.0"},
      {"123456789012345678901234", "1.2345678901234569e23"},
      {"10.5", "10.5"},
      {R"("a\"b\\c\n\t\u0001\u001f/é\u2028")", "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/é\u2028\""},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(canonical_json(json::parse(in)), out) << in;
  }
}

}  // namespace
}  // namespace qv::core::layers
