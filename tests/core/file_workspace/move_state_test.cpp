/*
 * Checks how a move's status is read from and written as JSON, and how paths are matched against a
 * root and carried to a new one. The reading and path tests run tables of cases, the former built
 * on one valid document that a case can extend. The writing tests use real files in a scratch
 * folder, so they can also see what is left beside the status file.
 */
#include "core/file_workspace/move_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"

namespace qv::core::file_workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves as both the old and the new configuration. An empty places list is present because a
// configuration without that key is refused, as one of the cases below shows.
constexpr char kConfig[] = R"({"root":null,"places":[]})";

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
// Passing ,"state":"failed" therefore yields a document with two state keys, which is how the
// repeated-key case is made.
std::string status_text(const std::string& extra) {
  return std::string(R"({"id":"u1","state":"pending","source":"/a","target":"/b",)") +
         R"("old_config":)" + kConfig + R"(,"next_config":)" + kConfig + extra + "}";
}

TEST(ReadMoveStatus, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part = "";
  };
  // The plan in positional form: items first, then folders, with the third list for missing files
  // left off. An item's values follow the order of its written keys: id, source, target, hash,
  // bytes, projects. So ab is the hash, 5 the byte count and the empty list the projects.
  const std::string plan_array =
      R"([[["a1","/lib/images/a.png","/d/全局素材/a1.png","ab",5,[]]],[]])";
  // In the array forms a value's position decides its field. The fifth slot is the error, so it
  // has to be there even when null; without it the first configuration lands in that slot and the
  // parse fails. Slots after the second configuration may be left off.
  const std::vector<Case> cases = {
      {"defaults", status_text(""), true},
      {"null history and error", status_text(R"(,"history":null,"error":null)"), true},
      {"unknown key ignored", status_text(R"(,"later":{"x":[1]})"), true},
      {"other state text", status_text(R"(,"state2":1)"), true},
      {"repeated key", status_text(R"(,"state":"failed")"), false, "json: "},
      {"missing target",
       R"({"id":"u","state":"pending","source":"/a","old_config":{"places":[]},"next_config":{"places":[]}})",
       false, "missing field `target`"},
      {"negative bytes",
       status_text(
           R"(,"history":{"items":[{"id":"a","source":"/s","target":"/t","hash":"h","bytes":-1,"projects":[]}],"folders":[]})"),
       false, "json: "},
      {"plan as arrays, missing left off", status_text(R"(,"history":)" + plan_array), true},
      {"status as array",
       std::string(R"(["u1","copying","/a","/b",null,)") + kConfig + "," + kConfig + "]", true},
      {"status array without error slot",
       std::string(R"(["u1","copying","/a","/b",)") + kConfig + "," + kConfig + "]", false,
       "json: "},
      {"config without places",
       R"({"id":"u","state":"pending","source":"/a","target":"/b","old_config":{},"next_config":{"places":[]}})",
       false, "missing field `places`"},
      {"trailing text", status_text("") + " x", false, "json: "},
  };
  for (const auto& c : cases) {
    auto r = parse_move_status(c.text);
    EXPECT_EQ(r.has_value(), c.ok)
        << c.name << ": " << (r ? std::string("read") : format_app_error(r.error()));
    // The error is looked at only when the parse failed as expected, so error() is not called on a
    // result that holds a value. Missing fields carry the json prefix too, which is why it is
    // checked apart from the case's own text.
    if (!c.ok && !r) {
      EXPECT_THAT(format_app_error(r.error()), HasSubstr(c.error_part)) << c.name;
      EXPECT_THAT(format_app_error(r.error()), StartsWith("json: ")) << c.name;
    }
  }
  auto plain = parse_move_status(status_text(""));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->create_only);
  EXPECT_FALSE(plain->history);
  EXPECT_FALSE(plain->error);
  auto arrays = parse_move_status(status_text(R"(,"history":)" + plan_array));
  // The optional history is dereferenced below, so the test has to stop here if it is empty.
  ASSERT_TRUE(arrays && arrays->history);
  ASSERT_EQ(arrays->history->items.size(), 1u);
  EXPECT_EQ(arrays->history->items[0].target, fs::path("/d/全局素材/a1.png"));
  EXPECT_EQ(arrays->history->items[0].bytes, 5u);
  EXPECT_TRUE(arrays->history->missing.empty());
}

// An absent file is a successful read that holds no status, which keeps "no move" apart from a
// read that failed.
TEST(ReadMoveStatus, NoFileIsNoMoveAndTheFileSitsBesideTheConfiguration) {
  test::ScratchDir dir;
  auto none = read_move_status(dir / "file-workspace.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(move_state_path(dir / "file-workspace.json"), dir / "file-workspace-migration.json");
}

TEST(WriteMoveStatus, WritesKeysInOrderAndRoundTrips) {
  test::ScratchDir dir;
  MoveStatus s;
  s.id = "3f1c";
  s.state = "pending";
  s.source = "/data/QuorvelleLibrary";
  s.target = "/new/QuorvelleLibrary";
  s.old_config.places = {"/p"};
  s.next_config.root = "/new/QuorvelleLibrary";
  s.next_config.projects = {{"b", "/new/QuorvelleLibrary/项目/b"}, {"a", "/x"}};
  // The app folder does not exist yet, so the write has to create it.
  const fs::path file = dir / "app" / "file-workspace-migration.json";
  ASSERT_TRUE(write_move_status(files::real_file_env(), file, s));
  const std::string folder_move = test::read_file(file);
  // ordered_json keeps the keys as they stand in the file; the plain json type sorts them and
  // would hide a change of order.
  auto doc = nlohmann::ordered_json::parse(folder_move);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "source", "target", "error",
                                            "old_config", "next_config", "create_only"}))
      << "error always written, history left out";
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_THAT(folder_move, StartsWith("{\n  \"id\": \"3f1c\",\n  \"state\""));
  // Finding a single name in the folder shows that the write leaves no temporary file behind.
  EXPECT_EQ(test::names_in(dir / "app"), std::vector<std::string>{"file-workspace-migration.json"});

  // The struct takes projects before bytes, while the file has bytes before projects, as the key
  // check at the end confirms. Swapping either order to match the other would break this test or
  // the file's form.
  s.history = Plan{{Item{"a1", "/lib/images/a.png", "/d/项目/x/a1.png", "ff", {"p1", "p2"}, 9}},
                   {Folder{"p1", "X", "/d/项目/x", 1}},
                   {MissingFile{"m", "/lib/images/m.png"}}};
  s.error = "io: boom";
  ASSERT_TRUE(write_move_status(files::real_file_env(), file, s));
  auto back = parse_move_status(test::read_file(file));
  ASSERT_TRUE(back) << format_app_error(back.error());
  ASSERT_TRUE(back->history);
  EXPECT_EQ(back->error, "io: boom");
  EXPECT_EQ(back->next_config.projects, s.next_config.projects);
  EXPECT_EQ(back->history->items[0].projects, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(back->history->folders[0].files, 1u);
  EXPECT_EQ(back->history->missing[0].path, fs::path("/lib/images/m.png"));
  auto item = nlohmann::ordered_json::parse(test::read_file(file))["history"]["items"][0];
  keys.clear();
  for (auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "source", "target", "hash", "bytes", "projects"}));
}

TEST(WriteMoveStatus, RefusesWithoutTouchingTheOldFile) {
  test::ScratchDir dir;
  const fs::path file = dir / "file-workspace-migration.json";
  test::write_file(file, "old");
  MoveStatus s;
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON text. The write must fail before
  // it replaces the old file.
  s.source = fs::path(std::string("/bad\xff"));
  auto r = write_move_status(files::real_file_env(), file, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "json: path contains invalid UTF-8 characters");
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"file-workspace-migration.json"});
  // A bare file name has no parent folder. The status still holds the bad path, yet the folder
  // error comes back, so the folder is checked before the status is turned into text.
  auto no_folder = write_move_status(files::real_file_env(), "file-workspace-migration.json", s);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(format_app_error(no_folder.error()), "缺少资料目录");
}

TEST(PathKey, ReRootsAtASlashBoundaryAndKeepsTheRemaindersText) {
  struct Case {
    const char* path;
    const char* old_root;
    std::optional<const char*> expected;
  };
  // Backslashes count as slashes and the //?/ prefix is dropped before comparing, while the
  // remainder keeps its letter case: \data\QuorvelleLibrary\sub\B.PNG leaves /sub/B.PNG to append
  // to the new root. In /data/QuorvelleLibrary2/a.png the root's text is followed by 2 rather than
  // a slash, so there is no match.
  const std::vector<Case> cases = {
      {"/data/QuorvelleLibrary/项目/A.png", "/data/QuorvelleLibrary",
       "/new/QuorvelleLibrary/项目/A.png"},
      {"/data/QuorvelleLibrary", "/data/QuorvelleLibrary", "/new/QuorvelleLibrary"},
      {R"(\data\QuorvelleLibrary\sub\B.PNG)", "/data/QuorvelleLibrary",
       "/new/QuorvelleLibrary/sub/B.PNG"},
      {"//?/C:/Data/Lib/x.png", "C:/Data/Lib", "/new/QuorvelleLibrary/x.png"},
      {"/data/QuorvelleLibrary2/a.png", "/data/QuorvelleLibrary", std::nullopt},
      {"/data/images2/a.png", "/data/images", std::nullopt},
      // Linux names are case-sensitive: another case is another folder.
      {"/data/quorvellelibrary/a.png", "/data/QuorvelleLibrary", std::nullopt},
      {"/elsewhere/a.png", "/data/QuorvelleLibrary", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path_key(c.path, c.old_root, "/new/QuorvelleLibrary");
    if (c.expected) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->string(), *c.expected) << c.path;
    } else {
      // The message dereferences got, which works because it is evaluated only when the check
      // fails, that is, when got holds a path.
      EXPECT_FALSE(got) << c.path << " -> " << got->string();
    }
  }
  // The second argument is the root: the folder itself and paths below it match, a longer sibling
  // name does not.
  EXPECT_TRUE(same_path_key("//?/C:/Data/Lib", "C:/Data/Lib"));
  EXPECT_TRUE(same_path_key(R"(C:\Data\Lib\a)", "C:/Data/Lib"));
  EXPECT_FALSE(same_path_key("C:/Data/Lib2", "C:/Data/Lib"));
}

}  // namespace
}  // namespace qv::core::file_workspace
