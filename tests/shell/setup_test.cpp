/*
 * Runs the desktop program's start-up against throwaway folders and checks what it leaves on disk
 * and in the shared dependencies. Most cases follow one path: the fixture points the environment
 * at a scratch directory and registers the commands, the test seeds files or database rows, then
 * setup_app runs and the test inspects core_.deps(), the file scope and the folders. Seeding has
 * to come before setup_app, because the configuration and an existing library are taken up during
 * that call. The last test skips the fixture and feeds the data-folder configuration loader
 * directly.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/command_deps.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "lib/autoname_hook.h"
#include "lib/settings.h"
#include "shell/recording_host.h"
#include "support/runtime.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// Member order matters here. The scratch directory comes first because the environment overrides
// are built from its path, and the overrides precede the context so that they are in force when it
// is built. Destruction runs in reverse: the core goes before the host and runtime it was given,
// and the directory goes last.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest()
      : env_("QUORVELLE_APP_DATA_DIR", (dir_ / "data").c_str()),
        // The default data-folder root follows the home folder: keep it inside the test's own.
        home_("HOME", (dir_ / "home").c_str()),
        config_home_("XDG_CONFIG_HOME", nullptr),
        context_(build_app_context({})),
        runtime_(2, 2),
        core_(context_, runtime_, host_) {
    // An EXPECT rather than an ASSERT, since ASSERT macros return from the function and cannot be
    // used in a constructor. A failure is recorded, but the test body still runs.
    EXPECT_TRUE(core_.register_commands().has_value());
  }
  // The body runs before any member is destroyed, so the runtime is shut down while the core, the
  // host and the dependencies still exist.
  ~SetupTest() override { runtime_.shutdown(); }

  ScratchDir dir_;
  ScopedEnv env_;
  ScopedEnv home_;
  ScopedEnv config_home_;
  AppContext context_;
  Runtime runtime_;
  RecordingHost host_;
  ShellCore core_;
};

TEST_F(SetupTest, TheLibraryAndItsServicesGoWithTheProgram) {
  // A program of its own, set up and taken down: nothing of it may stay alive after its runtime
  // and core are gone (a ring of references would keep the library database open).
  std::weak_ptr<db::Database> database;
  // Weak pointers watch the objects without keeping them alive; a shared_ptr here would itself
  // hold the library open.
  std::weak_ptr<lib::AutoNaming> naming;
  {
    Runtime runtime(2, 2);
    RecordingHost host;
    {
      ShellCore core(context_, runtime, host);
      ASSERT_TRUE(core.register_commands().has_value());
      auto r = setup_app(core, {"/opt/q/bin/quorvelle_desktop"});
      ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
      database = core.deps().db;
      naming = core.deps().naming;
      // An empty weak_ptr also counts as expired. Without this check, the final one on the
      // database would pass even if no database had ever been stored.
      ASSERT_FALSE(database.expired());
      // Shut down inside the inner block, while the core is still alive. The core then goes at the
      // inner brace, the host and runtime at the outer one, and the pointers are examined after
      // that.
      runtime.shutdown();
    }
  }
  EXPECT_TRUE(naming.expired());
  EXPECT_TRUE(database.expired());
}

TEST_F(SetupTest, ANewLibraryInTheDataDirectory) {
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  const fs::path data = dir_ / "data";
  EXPECT_TRUE(fs::is_regular_file(data / "library.db"));
  EXPECT_TRUE(fs::is_directory(data / "images"));
  EXPECT_TRUE(fs::is_directory(data / "thumbnails"));

  auto& deps = core_.deps();
  auto paths = deps.paths;
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->root, data);
  auto workspace = deps.workspace;
  ASSERT_TRUE(workspace);
  // New files go to the pictures folder (here the home folder: it has none), and only once
  // one arrives.
  EXPECT_EQ(workspace->default_root(), dir_ / "home" / "QuorvelleLibrary");
  EXPECT_FALSE(fs::exists(dir_ / "home" / "QuorvelleLibrary"));
  EXPECT_TRUE(deps.db);
  EXPECT_TRUE(deps.settings);
  // Every family's dependency is in place before the first call.
  EXPECT_TRUE(commands::check_command_deps(deps).has_value());
  // No job runs yet, and the Dreamina CLI and local video each admit one run at a time.
  EXPECT_FALSE(deps.running_jobs->contains("any-job"));
  // The first permit stays in a named variable while the second is requested, so the refusal is
  // tested against a run still admitted.
  for (const auto& lock : {deps.dreamina_cli_lock, deps.comfy_video_lock}) {
    auto permit = lock->try_acquire();
    EXPECT_TRUE(permit);
    EXPECT_FALSE(lock->try_acquire());
  }

  // The migrated schema answers, and the data directory is in the file scope.
  auto conn = deps.db->lock();
  // The number is the schema version the migrations leave behind, so a migration that raises it
  // has to change this line too.
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(), 44);
  // Written after the start, so passing the check shows that the scope covers the folder and not a
  // list of files found at start-up.
  write_file(data / "thumbnails/ab/x.jpg", "j");
  EXPECT_TRUE(core_.scope().check(data / "thumbnails/ab/x.jpg").has_value());
  EXPECT_FALSE(core_.scope().check(dir_ / "elsewhere.jpg").has_value());
}

// Before anything else a start finishes a pending login reset and makes the CLI profiles and
// the launcher ready; a link in the profile layout stops the start.
TEST_F(SetupTest, CliProfilesComeFirst) {
  const fs::path data = dir_ / "data";
  // Points the session bus variable at a path the test never creates, so the start does not find
  // the desktop's real bus through it.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", (dir_ / "no-bus").c_str());
  write_file(data / "installation-auth-reset.pending", "1");
  // Seeded so that its absence afterwards shows the pending reset was carried out, not merely that
  // its marker was removed.
  write_file(data / "cli-profiles/codex/auth.json", "{}");
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_FALSE(fs::exists(data / "installation-auth-reset.pending"));
  EXPECT_FALSE(fs::exists(data / "cli-profiles/codex/auth.json"));
  EXPECT_TRUE(fs::is_regular_file(data / "cli-profiles/codex/config.toml"));
  EXPECT_TRUE(fs::is_regular_file(data / "cli-runtime/26.10.2301/cli-launcher"));
  EXPECT_TRUE(fs::is_regular_file(data / "cli-runtime/26.10.2301/cli-registry.so"));
}

TEST_F(SetupTest, ALinkedCliProfileStopsTheStart) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", data / "cli-runtime");
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()), "io: CLI profile must not be a reparse point");
  // No database file means the start stopped before it created the library.
  EXPECT_FALSE(fs::exists(data / "library.db"));
}

TEST_F(SetupTest, SideRecordsAreWrittenInTheBackground) {
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  const fs::path media = dir_ / "media" / "a1.png";
  write_file(media, "picture");
  {
    // The block gives the connection back before the wait below, so the background work is not
    // held up by this test.
    auto conn = core_.deps().db->lock();
    ASSERT_TRUE(conn.execute("INSERT INTO assets (id,name,store_path,created_at) "
                             "VALUES ('a1','a1',?1,1)",
                             media.string())
                    .has_value());
  }
  // Nobody asks for it: the start-up loop takes the queued change by itself.
  const fs::path record = dir_ / "media" / ".quorvelle" / "a1.json";
  // The deadline only bounds a failing run; the loop ends as soon as the file appears, and the
  // check after it decides the result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(SetupTest, ConfiguredLibraryRootAndProjectFolders) {
  const fs::path data = dir_ / "data";
  const fs::path root = dir_ / "my library";
  // The root must exist before the start: a configured root that is missing is ignored and the
  // data directory used instead.
  fs::create_directories(root);
  // The path is pasted into the JSON unescaped, which works as long as the scratch path has no
  // quote or backslash.
  write_file(data / "settings.json", R"({"library_root": ")" + root.string() + R"("})");
  write_file(data / "file-workspace.json", R"({"root": ")" + (dir_ / "files").string() +
                                               R"(", "places": [], "projects": {"p1": ")" +
                                               (dir_ / "proj").string() + R"("}})");
  write_file(dir_ / "proj/a.png", "p");
  write_file(dir_ / "files/收集箱/b.png", "b");
  write_file(dir_ / "other/c.png", "c");

  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_TRUE(fs::is_regular_file(root / "library.db"));
  EXPECT_FALSE(fs::exists(data / "library.db"));
  EXPECT_TRUE(core_.scope().check(dir_ / "proj/a.png").has_value());
  EXPECT_TRUE(core_.scope().check(dir_ / "files/收集箱/b.png").has_value());
  EXPECT_FALSE(core_.scope().check(dir_ / "other/c.png").has_value());
  // A root recorded in file-workspace.json stays the data folder.
  auto workspace = core_.deps().workspace;
  EXPECT_EQ(core::file_workspace::current_file_root(*workspace), dir_ / "files");
}

// The library left in the data directory goes only when the configured root holds the record
// of a completed move from there; a root typed in by hand removes nothing.
class ConfiguredRootTakeOver : public SetupTest, public ::testing::WithParamInterface<bool> {};

// With the move record, old.png leaves the data directory and the row's store_path changes from
// data/images/old.png to moved/images/old.png. Without it, both stay as they were. The test puts
// no copy under the new root, so the path is rewritten without the file being there.
TEST_P(ConfiguredRootTakeOver, OnlyAfterACompletedMove) {
  const bool moved = GetParam();
  const fs::path data = dir_ / "data";
  const fs::path root = dir_ / "moved";
  write_file(data / "images" / "old.png", "old");
  {
    // Scoped so that this handle on the library is gone before setup_app opens the same one.
    test::TestLibrary lib{root};
    lib.add_asset_row({.id = "a1", .store_path = (data / "images" / "old.png").string()});
  }
  write_file(data / "settings.json", R"({"library_root": ")" + root.string() + R"("})");
  if (moved) {
    write_file(root / ".quorvelle-library-move.json",
               R"({"old_root": ")" + data.string() + R"(", "adopted": false})");
  }
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_EQ(fs::exists(data / "images" / "old.png"), !moved);
  {
    auto conn = core_.deps().db->lock();
    EXPECT_EQ(conn.query_value<std::string>("SELECT store_path FROM assets WHERE id='a1'").value(),
              ((moved ? root : data) / "images" / "old.png").string());
  }
  ASSERT_TRUE(core_.deps().classifier);
  // The model folder follows the data directory even though the library root is elsewhere, and
  // working out its path does not create it.
  EXPECT_EQ(core_.deps().classifier->model_dir(),
            data / "local-classification" / "qwen35-08b-b10809-v1");
  EXPECT_FALSE(fs::exists(data / "local-classification"));
}

// Bool() yields false and true, so the test runs once without the move record and once with it.
INSTANTIATE_TEST_SUITE_P(Marker, ConfiguredRootTakeOver, ::testing::Bool());

TEST_F(SetupTest, AMissingLibraryRootIsIgnored) {
  const fs::path data = dir_ / "data";
  write_file(data / "settings.json", R"({"library_root": "/nonexistent/drive/lib"})");
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_TRUE(fs::is_regular_file(data / "library.db"));
  EXPECT_EQ(core_.deps().paths->root, data);
}

TEST_F(SetupTest, ExternalFilesAreAllowedOneByOne) {
  const fs::path data = dir_ / "data";
  const fs::path referenced = dir_ / "elsewhere" / "ref.png";
  write_file(referenced, "r");
  write_file(dir_ / "elsewhere" / "neighbour.png", "n");
  {
    test::TestLibrary lib{data};
    auto conn = lib.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO assets (id, name, store_path) VALUES ('x', 'ref', ?1)",
                             referenced.string()));
    ASSERT_TRUE(
        conn.execute("INSERT INTO external_assets (asset_id, fingerprint) "
                     "VALUES ('x', 'f')"));
  }
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_TRUE(core_.scope().check(referenced).has_value());
  // The neighbour shares the referenced file's folder, so its refusal shows that the permission is
  // for the single path.
  EXPECT_FALSE(core_.scope().check(dir_ / "elsewhere" / "neighbour.png").has_value());
}

TEST_F(SetupTest, AMalformedDataFolderConfigurationFailsTheStart) {
  write_file(dir_ / "data/file-workspace.json", R"({"root": null, "places": [)");
  auto r = setup_app(core_, {"/opt/q/bin/quorvelle_desktop"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(format_app_error(r.error()).starts_with("json: ")) << format_app_error(r.error());
  // Unlike a missing library root, a configuration that cannot be parsed is an error, and it ends
  // the start before a database is placed in the dependencies.
  EXPECT_FALSE(core_.deps().db);
}

TEST(SetupStepsTest, DataFolderConfigurationFile) {
  ScratchDir dir;
  // A file that does not exist is not an error: it gives an empty configuration whose default root
  // is the second argument.
  auto missing = load_file_workspace_config(dir / "file-workspace.json", "/d");
  ASSERT_TRUE(missing.has_value());
  auto empty = core::file_workspace::file_workspace_config_snapshot(**missing);
  EXPECT_FALSE(empty.root);
  EXPECT_TRUE(empty.places.empty());
  EXPECT_TRUE(empty.projects.empty());
  EXPECT_EQ((*missing)->default_root(), fs::path("/d"));

  // An object needs `places`, while `root` and `projects` may be left out and unknown keys are
  // ignored. An array is read by position: ["/r", ["/a"]] supplies root and places, whereas ["/r"]
  // stops short of places and is refused.
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  } cases[] = {
      {R"({"root":"/r","places":["/a","/b"],"projects":{"z":"/z","a":"/a"},"extra":1})", true, ""},
      {R"({"places":[]})", true, ""},
      {R"(["/r", ["/a"]])", true, ""},
      {R"({"root":"/r"})", false, "json: missing field `places`"},
      {R"({"places":[],"places":[]})", false, "json: duplicate field `places`"},
      {R"({"places":[]} x)", false, "json: trailing characters"},
      {R"(["/r"])", false, "json: "},
      {R"({"root":1,"places":[]})", false, "json: invalid type"},
  };
  for (const auto& c : cases) {
    write_file(dir / "file-workspace.json", c.text);
    auto r = load_file_workspace_config(dir / "file-workspace.json", "/d");
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      // Compared as a prefix, so the entry with just "json: " accepts any wording of a JSON error.
      EXPECT_TRUE(format_app_error(r.error()).starts_with(c.error)) << format_app_error(r.error());
    }
  }
  write_file(dir / "file-workspace.json",
             R"({"root":"/r","places":["/a"],"projects":{"z":"/z","a":"/pa"}})");
  auto full = load_file_workspace_config(dir / "file-workspace.json", "/d");
  auto config = core::file_workspace::file_workspace_config_snapshot(**full);
  EXPECT_EQ(config.root, fs::path("/r"));
  // The file lists z before a, yet the first entry is a's /pa: the projects are iterated by key,
  // not in file order.
  EXPECT_EQ(config.projects.begin()->second, fs::path("/pa"));
}

}  // namespace
}  // namespace qv::shell
