// Verifying, releasing and importing an onboarding pack made here: a few real files, a manifest
// with the rows of a small canvas.
#include "core/onboarding/pack.h"

#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/faulty_file_env.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/canvas/snapshot.h"
#include "core/onboarding/builtin_pack.h"
#include "core/onboarding/onboarding_pack.h"
#include "support/files.h"
#include "support/json_write.h"

namespace qv::core::onboarding {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A pack of two pictures with thumbnails, a canvas draft, one thread, two asset nodes, a note
// that names them, one edge and the view.
struct PackFixture {
  // Lies inside the test library's own scratch directory, so a pack and the library that imports
  // it share one root.
  fs::path folder;
  // The exact text written to the manifest file, CRLF line ends included. Tests pass it as the
  // expected manifest, and since that comparison is by bytes, it must stay equal to the file.
  std::string manifest;
};

// Writes the pictures first and notes each digest, then builds the rows, and writes the manifest
// last because it has to carry all the digests. A test that has spoiled one pack can call it again
// with another folder for a fresh one.
PackFixture make_pack(const fs::path& folder) {
  fs::create_directories(folder);
  OJson files = OJson::object();
  // Hashes the same bytes it writes, so file and digest agree. Every call has to come before root
  // is built below, because root takes a copy of the digests gathered so far.
  auto put = [&](const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(files::atomic_write_file(files::real_file_env(), folder / name, bytes));
    files[name] = sha256_hex(bytes);
  };
  put("asset-001.png", test::photo_bytes(8, 6, 1, test::ImageFormat::Png));
  put("asset-002.webp", test::photo_bytes(8, 6, 2, test::ImageFormat::Webp));
  put("thumb-001.jpg", test::photo_bytes(4, 3, 1, test::ImageFormat::Jpeg));
  put("thumb-002.jpg", test::photo_bytes(4, 3, 2, test::ImageFormat::Jpeg));
  // File names and ids both come from n padded to three digits: asset(2, "webp") gives
  // pack:assets:002, asset-002.webp and thumb-002.jpg. They must match the names passed to put
  // above, since the rows refer to the files by name only.
  auto asset = [](int n, const std::string& ext) {
    char id[32];
    std::snprintf(id, sizeof id, "pack:assets:%03d", n);
    char file[32];
    std::snprintf(file, sizeof file, "asset-%03d.%s", n, ext.c_str());
    char thumb[32];
    std::snprintf(thumb, sizeof thumb, "thumb-%03d.jpg", n);
    // Both paths are bare file names here; the import has to turn them into full ones. Width and
    // height match the 8 by 6 pictures, while the size is a constant and not measured.
    return OJson{{"id", id},
                 {"name", "样例"},
                 {"ext", ext},
                 {"origin_path", file},
                 {"store_path", file},
                 {"thumb_path", thumb},
                 {"size", 10},
                 {"width", 8},
                 {"height", 6},
                 {"colors", R"(["#ff0000"])"},
                 {"source", "imported"},
                 {"created_at", 100},
                 {"library_hidden", 0},
                 {"reference_count", 0}};
  };
  // A null role or an empty asset leaves its key out of the row altogether, rather than writing
  // null or an empty string. The prompt and note nodes below rely on this.
  auto node = [](const std::string& id, const std::string& kind, const char* role,
                 const std::string& asset, const std::string& payload) {
    OJson n = {{"id", id},
               {"project_id", "pack:project"},
               {"thread_id", "pack:creative_threads:001"},
               {"kind", kind},
               {"payload_json", payload},
               {"x", 10.5},
               {"y", 20},
               {"width", 190},
               {"height", 172},
               {"z_index", 1},
               {"position_locked", 0},
               {"created_at", 100},
               {"updated_at", 100}};
    if (role) n["role"] = role;
    if (!asset.empty()) n["asset_id"] = asset;
    return n;
  };
  // In the nested braces the outer pair makes the list of rows, the next a row, and the innermost
  // a key with its value. Rows refer to each other by id text, also inside the JSON strings: the
  // draft names node 001 and the note lists nodes 001 and 002. The first node's name only contains
  // an asset id, which the import must leave alone.
  OJson tables = {
      {"project_canvases",
       {{{"project_id", "pack:project"},
         {"draft_json", R"({ "schema_version": 1, "b": "pack:canvas_nodes:001" })"},
         {"created_at", 100},
         {"updated_at", 100}}}},
      {"assets", {asset(1, "png"), asset(2, "webp")}},
      {"project_assets",
       {{{"project_id", "pack:project"}, {"asset_id", "pack:assets:001"}, {"created_at", 100}},
        {{"project_id", "pack:project"}, {"asset_id", "pack:assets:002"}, {"created_at", 100}}}},
      {"asset_colors", {{{"asset_id", "pack:assets:001"}, {"bucket", "red"}}}},
      {"analyses", OJson::array()},
      {"creative_threads",
       {{{"id", "pack:creative_threads:001"},
         {"project_id", "pack:project"},
         {"title", "线"},
         {"origin", "direct"},
         {"created_at", 100},
         {"updated_at", 100}}}},
      {"canvas_nodes",
       {node("pack:canvas_nodes:001", "asset", "reference", "pack:assets:001",
             R"({"schema_version":1,"name":"pack:assets:001 keeps"})"),
        node("pack:canvas_nodes:002", "prompt", nullptr, "", R"({"schema_version":1,"text":"p"})"),
        node(
            "pack:canvas_nodes:003", "note", nullptr, "",
            R"({"schema_version":1,"note_type":"section","member_ids":["pack:canvas_nodes:001","pack:canvas_nodes:002"]})")}},
      {"canvas_groups", OJson::array()},
      {"canvas_group_items", OJson::array()},
      {"canvas_edges",
       {{{"id", "pack:canvas_edges:001"},
         {"project_id", "pack:project"},
         {"thread_id", "pack:creative_threads:001"},
         {"from_node_id", "pack:canvas_nodes:001"},
         {"to_node_id", "pack:canvas_nodes:002"},
         {"kind", "input"},
         {"ordinal", 0},
         {"created_at", 100}}}},
      {"canvas_views",
       {{{"project_id", "pack:project"},
         {"pan_x", 0},
         {"pan_y", 0},
         {"zoom", 1},
         {"focused_thread_id", "pack:creative_threads:001"},
         {"updated_at", 100}}}},
  };
  OJson root = {{"version", "v-test"}, {"name", "测试"}, {"files", files}, {"tables", tables}};
  std::string manifest = *json::write_pretty(root);
  // CRLF line ends, one after the last brace too, as the shipped manifest has them.
  std::string crlf;
  // JSON text escapes line breaks inside strings, so each bare newline here ends a line of the
  // layout and the added carriage returns do not change the parsed value.
  for (char c : manifest) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  crlf += "\r\n";
  // The manifest is not among its own digests, as it could not hold its own hash; it is checked by
  // comparing the whole text instead.
  EXPECT_TRUE(
      files::atomic_write_file(files::real_file_env(), folder / kOnboardingManifestName, crlf));
  return {folder, crlf};
}

// Gives empty text for success, so a call that unexpectedly succeeds fails both the equality
// checks and the "io: " prefix checks. It takes a result of any value type, as long as the error
// is one format_app_error accepts.
std::string error_text(const auto& r) { return r ? std::string() : format_app_error(r.error()); }

// The members depend on their order: root_ is read from lib_ and pack_ is written below root_, and
// C++ initialises them as declared. Moving lib_ down would use it before it exists.
class PackTest : public ::testing::Test {
 protected:
  test::TestLibrary lib_;
  fs::path root_ = lib_.dir().path();
  PackFixture pack_ = make_pack(root_ / "source");
  test::FaultyFileEnv files_;
};

TEST_F(PackTest, VerificationComparesTheManifestBytesAndEveryDigest) {
  ASSERT_TRUE(read_onboarding_pack(pack_.folder, pack_.manifest));
  // One trailing space leaves the JSON meaning the same, so this refusal shows that the text is
  // compared and not the parsed value.
  EXPECT_EQ(error_text(read_onboarding_pack(pack_.folder, pack_.manifest + " ")),
            "初始引导版本不匹配，请重新从入门引导释放文件夹");
  EXPECT_TRUE(error_text(read_onboarding_pack(root_ / "none", pack_.manifest)).starts_with("io: "));

  // The damage is done to a copy, because the last case needs the first pack with its pictures
  // intact.
  const auto copy = root_ / "copy";
  fs::copy(pack_.folder, copy);
  files::atomic_write_file(files::real_file_env(), copy / "thumb-002.jpg", "changed");
  EXPECT_EQ(error_text(read_onboarding_pack(copy, pack_.manifest)),
            "初始引导文件损坏或被修改：thumb-002.jpg");
  // A listed file that is gone gives an I/O error, unlike one with changed contents, which is
  // named in a message of its own.
  fs::remove(copy / "thumb-002.jpg");
  EXPECT_TRUE(error_text(read_onboarding_pack(copy, pack_.manifest)).starts_with("io: "));

  // An upper-case digest never matches.
  std::string upper = pack_.manifest;
  // A SHA-256 digest is 64 hex characters, which is the stretch raised to upper case here. Digits
  // stay as they are and only a to f change.
  const auto at = upper.find(sha256_hex(*files::read_file_bytes(pack_.folder / "asset-001.png")));
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The altered text goes both to the file and to the expected manifest, so the byte comparison
  // passes and only the digest check is left to refuse the pack.
  files::atomic_write_file(files::real_file_env(), pack_.folder / kOnboardingManifestName, upper);
  EXPECT_EQ(error_text(read_onboarding_pack(pack_.folder, upper)),
            "初始引导文件损坏或被修改：asset-001.png");
}

// The steps share one destination and build on each other: first release, intact copy, damaged
// copy, failed renames, damaged source. Moving one changes the counts that later ones expect.
TEST_F(PackTest, ReleaseCopiesReplacesAndLeavesAnIntactCopyAlone) {
  // The test never creates these folders, so the first release has to make them.
  const auto parent = root_ / "Documents" / "Quorvelle";
  const auto dest = parent / "初始引导";
  auto& env = files::real_file_env();
  // Directory iteration has no set order, hence the sort. The pack's name is a prefix of its
  // backup's name and so sorts first, which makes names[1] the backup further down.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(release_onboarding_pack(env, pack_.folder, dest, pack_.manifest));
  EXPECT_TRUE(read_onboarding_pack(dest, pack_.manifest));
  // A single entry means that neither a temporary folder nor a needless backup stayed behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"初始引导"});

  // A file the manifest does not list leaves the copy intact. It also works as a marker: it stays
  // put if the folder is left alone and moves along if the folder becomes a backup.
  files::atomic_write_file(env, dest / "mine.txt", "user's own");
  ASSERT_TRUE(release_onboarding_pack(env, pack_.folder, dest, pack_.manifest));
  EXPECT_EQ(entries(), std::vector<std::string>{"初始引导"});  // intact: untouched
  EXPECT_TRUE(fs::exists(dest / "mine.txt"));

  // Without a listed file the copy counts as damaged, so the whole old folder moves to a backup,
  // the user's file with it, and a fresh copy takes its place.
  fs::remove(dest / "asset-002.webp");
  ASSERT_TRUE(release_onboarding_pack(env, pack_.folder, dest, pack_.manifest));
  auto names = entries();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("初始引导-备份-")) << names[1];
  EXPECT_TRUE(fs::exists(parent / names[1] / "mine.txt"));
  EXPECT_TRUE(read_onboarding_pack(dest, pack_.manifest));

  // A release that cannot move files leaves the damaged folder as it was and no temporary
  // folder behind; a damaged source fails first.
  fs::remove(dest / "thumb-001.jpg");
  // The environment answers renames into the parent with EIO, so the release fails at the step
  // that would put folders in place.
  files_.fail_renames_into(parent, EIO);
  EXPECT_TRUE(error_text(release_onboarding_pack(files_, pack_.folder, dest, pack_.manifest))
                  .starts_with("io: "));
  files_.heal();
  EXPECT_EQ(entries().size(), 2u);
  // The missing thumbnail is still missing and the other picture still there, so this is the old
  // damaged folder itself, neither mended nor emptied. The count of two above rules out a further
  // backup or a leftover temporary folder.
  EXPECT_FALSE(fs::exists(dest / "thumb-001.jpg"));
  EXPECT_TRUE(fs::exists(dest / "asset-001.png"));
  // Both sides are damaged now, but the destination lacks thumb-001.jpg, so a message naming
  // asset-001.png can only be about the source.
  files::atomic_write_file(env, pack_.folder / "asset-001.png", "broken");
  EXPECT_EQ(error_text(release_onboarding_pack(env, pack_.folder, dest, pack_.manifest)),
            "初始引导文件损坏或被修改：asset-001.png");
  // A relative destination gets the same answer, so the damaged source is reported ahead of
  // anything about the destination path.
  EXPECT_EQ(error_text(release_onboarding_pack(env, pack_.folder, "初始引导", pack_.manifest)),
            "初始引导文件损坏或被修改：asset-001.png");
}

// P starts without a canvas row, while Q has a draft and a view of its own. The two show what the
// import creates, what it keeps and what it replaces.
TEST_F(PackTest, ImportRemapsEveryIdOnceAndReplaysAsNothing) {
  lib_.add_project("P");
  lib_.add_project("Q");
  // The pan of 5 differs from the pack's 0, so the check on Q at the end can tell whose view is
  // stored.
  lib_.exec("INSERT INTO canvas_views(project_id,pan_x,pan_y,zoom,updated_at) VALUES('Q',5,5,1,1)");
  lib_.exec(
      "UPDATE project_canvases SET draft_json='{\"schema_version\":1,\"mine\":true}' WHERE "
      "project_id='Q'");
  lib_.exec("DELETE FROM project_canvases WHERE project_id='P'");
  auto run = [&](const std::string& project) {
    return import_onboarding_pack(lib_.paths(), nullptr, lib_.db(), pack_.folder, project,
                                  pack_.manifest);
  };
  auto first = run("P");
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->asset_count, 2u);
  EXPECT_TRUE(first->imported);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE project_id='P'"), 3);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_edges WHERE project_id='P'"), 1);
  // Adds up eight counts that cannot be negative, so a total of 0 means each one is 0. The four
  // edge ids are joined into one text, which needs the leading % because an id can start in the
  // middle. A null among them would make the joined text null and hide the row, but the pack's
  // edge sets all four.
  EXPECT_EQ(
      lib_.count(
          "SELECT (SELECT COUNT(*) FROM assets WHERE id LIKE 'pack:%') + "
          "(SELECT COUNT(*) FROM project_assets WHERE asset_id LIKE 'pack:%' OR project_id<>'P') + "
          "(SELECT COUNT(*) FROM asset_colors WHERE asset_id LIKE 'pack:%') + "
          "(SELECT COUNT(*) FROM creative_threads WHERE id LIKE 'pack:%' OR project_id<>'P') + "
          "(SELECT COUNT(*) FROM canvas_nodes WHERE id LIKE 'pack:%' OR thread_id LIKE 'pack:%' "
          "OR asset_id LIKE 'pack:%') + "
          "(SELECT COUNT(*) FROM canvas_edges WHERE id||from_node_id||to_node_id||thread_id LIKE "
          "'%pack:%') + "
          "(SELECT COUNT(*) FROM canvas_views WHERE focused_thread_id LIKE 'pack:%') + "
          "(SELECT COUNT(*) FROM project_canvases WHERE draft_json LIKE '%pack:%')"),
      0);
  // Looks for pack:canvas and not just pack:, because the first node's name rightly keeps its
  // pack:assets text.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE payload_json LIKE '%pack:canvas%'"),
            0);
  EXPECT_EQ(
      lib_.count(
          "SELECT COUNT(*) FROM canvas_nodes WHERE payload_json LIKE '%pack:assets:001 keeps%'"),
      1);  // a string that merely contains an id stays
  // json_each yields one row per list element, so 2 means that both members of the note now name
  // imported nodes.
  EXPECT_EQ(
      lib_.count(
          "SELECT COUNT(*) FROM canvas_nodes n, json_each(n.payload_json,'$.member_ids') m "
          "WHERE n.kind='note' AND m.value IN (SELECT id FROM canvas_nodes WHERE kind<>'note')"),
      2);
  // The pack's draft has spaces and puts schema_version first. Starting with b and no spaces shows
  // that it was parsed, remapped and written again with sorted keys, not edited as text.
  EXPECT_EQ(lib_.text("SELECT draft_json FROM project_canvases WHERE project_id='P'").substr(0, 6),
            R"({"b":")");
  // The stored path must lead into the library's images folder, while the origin still points at
  // the file in the pack.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE store_path LIKE '" +
                       lib_.paths().images_dir.string() + "%' AND origin_path LIKE '" +
                       pack_.folder.string() + "/asset-%'"),
            2);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_views WHERE project_id='P' AND "
                       "focused_thread_id IN (SELECT id FROM creative_threads)"),
            1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // A repeat for the same project reports the same two assets but imported as false, and adds no
  // rows.
  auto again = run("P");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->imported);
  EXPECT_EQ(again->asset_count, 2u);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 2);

  // Replay is judged per project: Q gets its own copies under new ids, so 2 assets become 4. Its
  // existing draft stays, while its view is replaced by the pack's.
  ASSERT_TRUE(run("Q"));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(lib_.text("SELECT draft_json FROM project_canvases WHERE project_id='Q'"),
            "{\"schema_version\":1,\"mine\":true}");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_views WHERE project_id='Q' AND pan_x=0"), 1);

  // An archived project and an unknown one are refused with the same message.
  lib_.add_project(test::ProjectSeed{.id = "old", .archived_at = 5});
  for (const char* project : {"old", "nobody"}) {
    EXPECT_EQ(error_text(run(project)), "请先新建创作，再导入包含画板的初始引导");
  }
}

// Covers a failure before anything is copied and one in the middle of the database work; both must
// leave the library as it was.
TEST_F(PackTest, AFailedImportLeavesNoRowsAndNoCopiedFiles) {
  lib_.add_project("P");
  const auto before = lib_.count("SELECT COUNT(*) FROM assets");
  fs::remove(pack_.folder / "thumb-002.jpg");  // fails verification: nothing at all happens
  EXPECT_TRUE(error_text(import_onboarding_pack(lib_.paths(), nullptr, lib_.db(), pack_.folder, "P",
                                                pack_.manifest))
                  .starts_with("io: "));
  // The first pack has lost a thumbnail and would fail verification again, so the second case
  // needs a whole one to get as far as the database.
  pack_ = make_pack(root_ / "source2");
  // A statement that fails after the files were copied.
  lib_.exec(
      "CREATE TRIGGER refuse_edges BEFORE INSERT ON canvas_edges BEGIN "
      "SELECT RAISE(ABORT,'no edges'); END");
  EXPECT_EQ(error_text(import_onboarding_pack(lib_.paths(), nullptr, lib_.db(), pack_.folder, "P",
                                              pack_.manifest)),
            "db: no edges");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), before);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM onboarding_imports"), 0);
  std::size_t files_left = 0;
  // Counts regular files only, each true adding 1, so empty subfolders may remain. The test adds
  // no pictures of its own, which is why the total must be 0.
  for (const auto& e : fs::recursive_directory_iterator(lib_.paths().thumbnails_dir)) {
    files_left += e.is_regular_file();
  }
  for (const auto& e : fs::recursive_directory_iterator(lib_.paths().images_dir)) {
    files_left += e.is_regular_file();
  }
  EXPECT_EQ(files_left, 0u);
}

// Checks the pack in the source tree against the built-in manifest and imports it into an empty
// library. The version and all the figures describe that one pack and must change along with it.
TEST(BuiltinPackTest, TheShippedPackVerifiesAndImportsAsAWholeCanvas) {
  const fs::path shipped = fs::path(QV_SOURCE_DIR) / "resources" / "onboarding-v0917";
  ASSERT_FALSE(builtin_pack_manifest().empty());
  auto pack = read_onboarding_pack(shipped, builtin_pack_manifest());
  ASSERT_TRUE(pack) << error_text(pack);
  EXPECT_EQ(pack->version, "v0917");
  EXPECT_EQ(pack->files.size(), 42u);
  // Verification compares bytes, so a manifest whose line ends were converted on the way into the
  // program would no longer match the shipped file.
  EXPECT_TRUE(builtin_pack_manifest().ends_with("}\r\n"));

  test::TestLibrary lib;
  lib.add_project("P");
  auto imported =
      import_onboarding_pack(lib.paths(), nullptr, lib.db(), shipped, "P", builtin_pack_manifest());
  ASSERT_TRUE(imported) << error_text(imported);
  EXPECT_EQ(imported->asset_count, 21u);
  // The library holds nothing but project P beforehand, so these totals are exactly the rows the
  // pack brings.
  const std::vector<std::pair<const char*, std::int64_t>> counts = {
      {"assets", 21},       {"project_assets", 21},   {"asset_colors", 62},
      {"analyses", 2},      {"creative_threads", 14}, {"canvas_nodes", 103},
      {"canvas_edges", 81}, {"canvas_views", 1},      {"onboarding_imports", 1}};
  for (const auto& [table, n] : counts) {
    EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM ") + table), n) << table;
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");
  // No group member may name a node that does not exist, which would mean an id inside a payload
  // was missed or mapped wrongly.
  EXPECT_EQ(
      lib.count("SELECT COUNT(*) FROM canvas_nodes n, json_each(n.payload_json,'$.member_ids') m "
                "WHERE m.value NOT IN (SELECT id FROM canvas_nodes)"),
      0);
  // Reads the canvas back through the snapshot reader; the same 103 nodes and 81 edges as in the
  // tables show that it drops none.
  auto snapshot = canvas::read_project_canvas_snapshot(lib.db(), "P");
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  EXPECT_EQ(snapshot->nodes.size(), 103u);
  EXPECT_EQ(snapshot->edges.size(), 81u);
  ASSERT_TRUE(snapshot->view.has_value());
}

// Values equal to an id change at every depth, here in a list and in an object within it. The key
// pack:a stays although its text is the same, and so do "x pack:a", the number and the null.
TEST(PackValueTest, RemapReplacesWholeStringsOnly) {
  Json v = Json::parse(R"({"pack:a":"pack:a","list":["pack:a","x pack:a",1,null,{"k":"pack:a"}]})");
  remap_pack_ids(v, {{"pack:a", "NEW"}});
  EXPECT_EQ(v, Json::parse(R"({"pack:a":"NEW","list":["NEW","x pack:a",1,null,{"k":"NEW"}]})"));
}

}  // namespace
}  // namespace qv::core::onboarding
