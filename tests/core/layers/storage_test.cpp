/*
 * Checks how a layer workspace is kept: the JSON goes into a file in the layers folder, and a row
 * in analyses holds that file's name. A save writes a new file, swaps the row and removes the old
 * file; a load goes from the row to the file and checks the name, size and content on the way.
 * Much of the testing concerns faults: a refused or failed save must leave the old pair of row and
 * file usable, and a row with a foreign name must never cause that file to be touched.
 */
#include "core/layers/storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/error_text.h"
#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/layers/document.h"

namespace qv::core::layers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestLibrary;

// A folder that does not exist gives an empty list. Sorting makes two listings comparable, as
// directory order is unspecified.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The keys are out of order and two are unknown to the format, to show that saving sorts but does
// not drop them.
const json kWorkspace = {{"pending", {{"userId", "u1"}, {"request", {{"service", "x"}}}}},
                         {"zeta", 1.5},
                         {"alpha", "未知的键也原样保存"}};

TEST(LayerWorkspaceStorage, SaveReplacesTheRowAndTheFileAndLoadGivesTheRecordBack) {
  TestLibrary lib;
  lib.add_asset("A1");
  const auto dir = layers_dir(lib.root());

  // An asset without a record is no error: the load succeeds and holds nothing.
  auto missing = load_layer_workspace(lib.root(), lib.db(), "A1");
  ASSERT_TRUE(missing) << test::error_text(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store_layer_workspace(lib.root(), lib.db(), "A1", kWorkspace));
  const auto first = files_in(dir);
  ASSERT_EQ(first.size(), 1u);
  // 26 characters of id plus the 5 of ".json".
  EXPECT_EQ(first[0].size(), 31u);
  EXPECT_EQ(lib.text("SELECT payload FROM analyses WHERE kind='layer_workspace'"), first[0]);
  // Compact, keys sorted, no byte-order mark.
  EXPECT_EQ(
      read(dir / first[0]),
      R"({"alpha":"未知的键也原样保存","pending":{"request":{"service":"x"},"userId":"u1"},"zeta":1.5})");

  // A save never writes over the current file; it takes a new name, and the old file is gone once
  // the row points to the new one.
  ASSERT_TRUE(store_layer_workspace(lib.root(), lib.db(), "A1", json{{"document", nullptr}}));
  const auto second = files_in(dir);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(lib.count("SELECT count(*) FROM analyses WHERE asset_id='A1' AND "
                      "kind='layer_workspace' AND provider IS NULL AND created_at > 1000000000"),
            1);
  auto loaded = load_layer_workspace(lib.root(), lib.db(), "A1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, (json{{"document", nullptr}}));

  // null is stored as the text "null" and loads as null.
  ASSERT_TRUE(store_layer_workspace(lib.root(), lib.db(), "A1", json()));
  EXPECT_EQ(read(dir / files_in(dir).at(0)), "null");
  loaded = load_layer_workspace(lib.root(), lib.db(), "A1");
  // A stored null is still a record, unlike the empty result for an asset that was never saved.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE((*loaded)->is_null());
}

TEST(LayerWorkspaceStorage, RefusalsWriteNothing) {
  TestLibrary lib;
  lib.add_asset("A1");
  auto unknown = store_layer_workspace(lib.root(), lib.db(), "nope", json::object());
  EXPECT_EQ(test::error_text(unknown), "原素材已不存在");
  // The userId is a number here, where a valid record has a string.
  auto invalid =
      store_layer_workspace(lib.root(), lib.db(), "A1", json{{"pending", {{"userId", 1}}}});
  EXPECT_EQ(test::error_text(invalid), kLayerDataInvalidText);
  EXPECT_TRUE(files_in(layers_dir(lib.root())).empty());
  EXPECT_EQ(lib.count("SELECT count(*) FROM analyses"), 0);
}

TEST(LayerWorkspaceStorage, PayloadsThatAreNotOurNamesAreNeverOpenedNorDeleted) {
  TestLibrary lib;
  lib.add_asset("A1");
  const auto dir = layers_dir(lib.root());
  // Both files really exist, so a refusal must come from the name and not from a failed open. The
  // first payload would climb out of the layers folder; the second has the right length but an
  // upper-case extension.
  write(lib.root() / "secret.json", "{}");
  write(dir / "01HZX9ABCDEFGHJKMNPQRSTVWX.JSON", "{}");
  for (const std::string payload : {"../secret.json", "01HZX9ABCDEFGHJKMNPQRSTVWX.JSON"}) {
    lib.exec("DELETE FROM analyses");
    lib.exec(
        "INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES('R1','A1',"
        "'layer_workspace','" +
        payload + "',5)");
    auto loaded = load_layer_workspace(lib.root(), lib.db(), "A1");
    EXPECT_EQ(test::error_text(loaded), kLayerDataInvalidText) << payload;
    // Saving over a bad row still works: the row is replaced, but the file it named must stay, as
    // checked after the loop.
    ASSERT_TRUE(store_layer_workspace(lib.root(), lib.db(), "A1", json::object()));
  }
  EXPECT_TRUE(fs::exists(lib.root() / "secret.json"));
  EXPECT_TRUE(fs::exists(dir / "01HZX9ABCDEFGHJKMNPQRSTVWX.JSON"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM analyses WHERE kind='layer_workspace'"), 1);
}

TEST(LayerWorkspaceStorage, StoredFilesThatCannotBeRead) {
  TestLibrary lib;
  lib.add_asset("A1");
  const auto dir = layers_dir(lib.root());
  const std::string name = "01HZX9ABCDEFGHJKMNPQRSTVWX.json";
  lib.exec(
      "INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES('R1','A1',"
      "'layer_workspace','" +
      name + "',5)");

  auto gone = load_layer_workspace(lib.root(), lib.db(), "A1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), AppError::Kind::Io);

  write(dir / name, "{} trailing");
  EXPECT_TRUE(
      test::error_text(load_layer_workspace(lib.root(), lib.db(), "A1")).starts_with("json: "));

  // Valid JSON is not enough: the record's structure is checked on load as well as on save.
  write(dir / name, R"({"textPending":{"userId":"u"}})");
  EXPECT_EQ(test::error_text(load_layer_workspace(lib.root(), lib.db(), "A1")),
            kLayerDataInvalidText);

  // Exactly 256 MiB passes the size test; one byte more does not.
  std::string big = "null";
  // Trailing spaces are legal JSON, so the content remains null and only the size can decide the
  // outcome.
  big.resize(kMaxWorkspaceBytes, ' ');
  write(dir / name, big);
  auto exact = load_layer_workspace(lib.root(), lib.db(), "A1");
  ASSERT_TRUE(exact) << test::error_text(exact);
  EXPECT_TRUE(exact->has_value() && (*exact)->is_null());
  big.push_back(' ');
  write(dir / name, big);
  EXPECT_EQ(test::error_text(load_layer_workspace(lib.root(), lib.db(), "A1")),
            kLayerDataInvalidText);
}

TEST(LayerWorkspaceStorage, FailedWritesAndSwapsKeepTheOldRecord) {
  // Declared before the library, which holds a pointer to it, so that it is destroyed after it.
  test::FaultyFileEnv env;
  TestLibrary lib(db::LibraryEnv{.files = &env});
  lib.add_asset("A1");
  const auto dir = layers_dir(lib.root());
  ASSERT_TRUE(store_layer_workspace(lib.root(), lib.db(), "A1", json{{"a", 1}}));
  const auto kept = files_in(dir);

  env.fail_writes_after(3, ENOSPC);
  auto full = store_layer_workspace(lib.root(), lib.db(), "A1", json{{"a", 2}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), AppError::Kind::Io);
  env.heal();
  EXPECT_EQ(files_in(dir), kept);

  // The trigger makes the insert fail while file writes work again. The save must then remove the
  // file it had written and keep the old row, or the listing and the load below would differ.
  lib.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON analyses BEGIN SELECT RAISE(ABORT,'refused'); "
      "END");
  auto db_fault = store_layer_workspace(lib.root(), lib.db(), "A1", json{{"a", 3}});
  ASSERT_FALSE(db_fault);
  EXPECT_EQ(db_fault.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(files_in(dir), kept);
  auto loaded = load_layer_workspace(lib.root(), lib.db(), "A1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, (json{{"a", 1}}));
}

TEST(LayerWorkspaceStorage, AssetIdsAreListedOnce) {
  TestLibrary lib;
  lib.add_asset("A1");
  lib.add_asset("A2");
  lib.add_asset("A3");
  // A1 has two workspace rows and must appear once; A2 has only a caption and must not appear. The
  // payloads are not valid file names, so listing does not depend on them.
  lib.exec(
      "INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES"
      "('R1','A1','layer_workspace','x',1),('R2','A1','layer_workspace','y',2),"
      "('R3','A2','caption','{}',1),('R4','A3','layer_workspace','z',1)");
  auto ids = list_layer_workspace_asset_ids(lib.db());
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"A1", "A3"}));
}

}  // namespace
}  // namespace qv::core::layers
