// The open and reveal commands against fake desktop programs: each fake is a small script, put
// alone on PATH, that records the arguments it was given.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "common/scoped_env.h"
#include "common/test_library.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Argv = std::vector<std::string>;

// These ten arguments fill indexes 0 to 9. Tests append the URI array at index 10 and the empty
// startup id at 11.
const Argv kGdbusShow = {"call",          "--session",
                         "--timeout",     "20",
                         "--dest",        "org.freedesktop.FileManager1",
                         "--object-path", "/org/freedesktop/FileManager1",
                         "--method",      "org.freedesktop.FileManager1.ShowItems"};

// PATH holds nothing but bin_, so a program exists for the commands only if the test has faked it.
// Leaving a fake out, or removing it, is how a test drives a command to its next fallback.
class SystemOpenTest : public LibraryCommandsTest {
 protected:
  SystemOpenTest() : path_env_("PATH", bin_.path().c_str()) {
    // The commands hand on canonical paths, so a temporary folder reached through a link would
    // otherwise never match the expected arguments.
    files_ = fs::canonical(files_dir_.path());
    // The URIs below spell the folder out unencoded.
    for (char c : files_.string()) {
      // The cast matters because isalnum is undefined for negative char values.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' ||
                  c == '.')
          << files_;
    }
  }

  // A fake `name` that records its arguments in <bin>/<name>.argv and exits with `code`.
  void fake(const std::string& name, int code = 0) {
    const fs::path script = bin_ / name;
    const std::string record = (bin_ / (name + ".argv")).string();
    // Each argument is ended by a NUL, so spaces, quotes and newlines inside it survive. mv needs
    // its full path because PATH has only the fakes. The rename makes the record appear complete
    // in one step, so a reader never sees half of it.
    test::write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + ".tmp'\n/bin/mv '" +
                                 record + ".tmp' '" + record + "'\nexit " + std::to_string(code) +
                                 "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // The arguments the fake received, waiting (up to 30 s) for a fake started on its own.
  Argv argv_of(const std::string& name) {
    const fs::path record = bin_ / (name + ".argv");
    // A marker in place of an empty list makes the failed comparison say which program didn't run.
    if (!wait_for_file(record)) return {"<" + name + " never ran>"};
    const std::string bytes = test::read_file(record);
    Argv out;
    std::size_t start = 0;
    // Cuts at each NUL, so "open\0/x\0" gives {"open", "/x"}. Two NULs in a row give an empty
    // argument, which keeps the later positions right.
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(bytes.substr(start, end - start));
    }
    return out;
  }
  // Looks once without waiting, so it suits checks after a rejected command, not a fake that may
  // still be starting.
  bool ran(const std::string& name) const { return fs::exists(bin_ / (name + ".argv")); }

  fs::path file(const std::string& name, const std::string& bytes = "pixels") {
    test::write_file(files_ / name, bytes);
    return files_ / name;
  }

  test::ScratchDir bin_;
  test::ScratchDir files_dir_;
  fs::path files_;

 private:
  // Fakes write their record under a temporary name and rename it into place.
  bool wait_for_file(const fs::path& path) {
    // Non-blocking, so that the loop emptying the queue below ends instead of hanging once no
    // events are left.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, path.parent_path().c_str(), IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checked only after the watch is in place: a record renamed before this line is found here,
    // and a later one wakes the poll. The other order could miss a rename that fell in between.
    bool seen = fs::exists(path);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      char buf[4096];
      // The events themselves don't matter, but they must be read, or poll would return at once on
      // every round.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      seen = fs::exists(path);
    }
    ::close(fd);
    return seen;
  }

  // Declared after bin_, so the folder exists before its path is put on PATH and outlives this
  // member.
  test::ScopedEnv path_env_;
};

TEST_F(SystemOpenTest, OpenHandsTheCanonicalPathAsOneArgument) {
  fake("xdg-open");
  // The names hold a leading dash and characters that a shell would split, expand or run, so they
  // arrive unchanged only if no shell takes part.
  for (const char* name : {"-x & rm y.png", "it's \"quoted\" $(x) `y`.png"}) {
    SCOPED_TRACE(name);
    const fs::path f = file(name);
    // A record left from the previous round would satisfy the wait at once and hide the new call.
    fs::remove(bin_ / "xdg-open.argv");
    // Relative to the working folder, the name would begin with "-": it never reaches the
    // program that way.
    EXPECT_TRUE(ok("open_path_with_system", {{"path", f.string()}}).is_null());
    EXPECT_EQ(argv_of("xdg-open"), Argv{f.string()});
    EXPECT_TRUE(fs::exists(f));
  }

  // Through a link and a "..", the program gets the file's canonical path.
  const fs::path f = file("real.png");
  fs::create_symlink(f, files_ / "link.png");
  // The folder must exist for the ".." in the path below to resolve.
  fs::create_directories(files_ / "sub");
  fs::remove(bin_ / "xdg-open.argv");
  ok("open_path_with_system", {{"path", (files_ / "sub" / ".." / "link.png").string()}});
  EXPECT_EQ(argv_of("xdg-open"), Argv{f.string()});
}

TEST_F(SystemOpenTest, OpenFallsBackToGioAndReportsWhenNothingStarts) {
  const fs::path f = file("a b.png");
  // With no xdg-open on PATH, gio is the next choice, and it takes the subcommand "open" before
  // the path.
  fake("gio");
  ok("open_path_with_system", {{"path", f.string()}});
  EXPECT_EQ(argv_of("gio"), (Argv{"open", f.string()}));

  fs::remove(bin_ / "gio");
  EXPECT_EQ(rejected("open_path_with_system", {{"path", f.string()}}),
            "打开文件失败: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, OnlyExistingFilesAreHandedOn) {
  fake("xdg-open");
  fake("gdbus");
  fs::create_directories(files_ / "folder");
  for (const char* command : {"open_path_with_system", "reveal_path_in_explorer"}) {
    // A folder is turned down with the same message as a missing file, and the path is repeated as
    // given, even when empty.
    for (const std::string& path : {(files_ / "folder").string(), (files_ / "gone.png").string(),
                                    std::string("-x"), std::string()}) {
      EXPECT_EQ(rejected(command, {{"path", path}}), "文件不存在: " + path) << command;
    }
    EXPECT_NE(rejected(command, {{"path", 5}}), "");
  }
  // Both fakes were ready, so an attempt to start either would have left a record.
  EXPECT_FALSE(ran("xdg-open"));
  EXPECT_FALSE(ran("gdbus"));
}

TEST_F(SystemOpenTest, RevealAsksTheFileManagerOverTheBus) {
  fake("gdbus");
  fake("xdg-open");
  const fs::path f = file("-x & rm y.png");
  ok("reveal_path_in_explorer", {{"path", f.string()}});
  Argv want = kGdbusShow;
  // The array is in the text form gdbus parses, with each URI in single quotes.
  want.push_back("['file://" + files_.string() + "/-x%20%26%20rm%20y.png']");
  want.push_back("''");
  EXPECT_EQ(argv_of("gdbus"), want);

  const fs::path q = file("it's \"q\", [1].png");
  ok("reveal_path_in_explorer", {{"path", q.string()}});
  // The quote in the name has to become %27, or it would end the quoted URI early. The comma and
  // brackets, which also have meaning in the array text, are encoded too.
  want[10] = "['file://" + files_.string() + "/it%27s%20%22q%22%2C%20%5B1%5D.png']";
  EXPECT_EQ(argv_of("gdbus"), want);
}

TEST_F(SystemOpenTest, RevealFallsBackToDbusSendThenToOpeningTheFolder) {
  const fs::path f = file("a,b.png");
  fake("dbus-send");
  ok("reveal_path_in_explorer", {{"path", f.string()}});
  // dbus-send splits array items at commas, so the one in "a,b.png" must be sent as %2C to stay a
  // single URI. Its timeout is in milliseconds, so 20000 equals the 20 seconds given to gdbus.
  EXPECT_EQ(argv_of("dbus-send"),
            (Argv{"--session", "--print-reply", "--reply-timeout=20000",
                  "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems",
                  "array:string:file://" + files_.string() + "/a%2Cb.png", "string:"}));

  // No file manager answers: the containing folder is opened.
  fake("gdbus", 1);
  // dbus-send is still there and would succeed, yet the folder is opened: it stands in for a
  // missing gdbus, not for one that ran and failed.
  fake("xdg-open");
  ok("reveal_path_in_explorer", {{"path", f.string()}});
  EXPECT_EQ(argv_of("xdg-open"), Argv{files_.string()});

  fs::remove(bin_ / "xdg-open");
  EXPECT_EQ(rejected("reveal_path_in_explorer", {{"path", f.string()}}),
            "定位文件失败: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, RevealAssetPrefersTheImportedFromFile) {
  fake("gdbus");
  const fs::path origin = file("origin.png");
  const fs::path stored = file("stored.png");
  add_asset({.id = "A", .store_path = stored.string()});
  exec("UPDATE assets SET origin_path='" + origin.string() + "' WHERE id='A';");
  add_asset({.id = "B", .store_path = (files_ / "gone-too.png").string()});
  fs::create_directories(files_ / "kept");
  add_asset({.id = "D", .store_path = (files_ / "kept").string()});

  // A has both files and shows its origin. B's stored file is gone and "missing" has no row, and
  // both give the same error. D's store path is a folder, which is accepted here although
  // reveal_path_in_explorer refuses one.
  const struct {
    std::string id;
    std::optional<fs::path> shown;
  } cases[] = {
      {"A", origin}, {"B", std::nullopt}, {"missing", std::nullopt}, {"D", files_ / "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove(bin_ / "gdbus.argv");
    if (!c.shown) {
      EXPECT_EQ(rejected("reveal_asset_folder", {{"id", c.id}}), "not found: asset 文件: " + c.id);
      EXPECT_FALSE(ran("gdbus"));
      continue;
    }
    ok("reveal_asset_folder", {{"id", c.id}});
    // If the fake never ran, the list has one entry and at(10) throws, failing the test instead of
    // reading past the end.
    EXPECT_EQ(argv_of("gdbus").at(10), "['file://" + c.shown->string() + "']");
  }

  // With the origin gone, the same asset falls back to its stored file.
  fs::remove(origin);
  ok("reveal_asset_folder", {{"id", "A"}});
  EXPECT_EQ(argv_of("gdbus").at(10), "['file://" + stored.string() + "']");
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace qv::commands::testing
