/*
 * Sends named calls into one ShellCore and checks the answers that come back, from routing by
 * name, window and origin to file scope, events and opening addresses. The fixture wires the core
 * to a real Runtime and to a host that records what reaches it, and a blocking helper turns each
 * callback answer into a plain value. Rules under test include a grant per window label, refusal
 * of paths outside the allowed folder, and one handler or declared gap per command. The scope must
 * be widened before a file call is expected to succeed, so the file tests do that first.
 */
#include "shell/shell_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "shell/recording_host.h"
#include "support/runtime.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;
using test::write_file;

struct Answer {
  bool ok;
  json value;
  std::optional<std::string> bytes;  // a bytes answer, delivered as they are
};

// Members are built in declaration order, so core_ comes last, once the context, runtime and host
// it is given exist. The destructor body runs before any member is destroyed, so the runtime is
// shut down while core_ and host_ are still alive for work that is finishing.
class ShellCoreTest : public ::testing::Test {
 protected:
  ShellCoreTest()
      : context_(build_app_context({})), runtime_(2, 2), core_(context_, runtime_, host_) {
    EXPECT_TRUE(core_.register_commands().has_value());
  }
  ~ShellCoreTest() override { runtime_.shutdown(); }

  // Blocks the test thread until either reply callback fulfils the promise. Both callbacks share
  // ownership of the promise, so an answer arriving after the wait has given up still has
  // somewhere to go. A second answer to the same call would make set_value throw, so a call must
  // reply exactly once.
  Answer call(std::string name, lib::CallArgs args, std::string label = "main",
              bool app_origin = true) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    core_.invoke({std::move(name), std::move(args), std::move(label), app_origin},
                 lib::Reply(
                     [done](bool ok, std::string text) {
                       // Success and failure both carry JSON text, so an error message arrives as
                       // a JSON string and can be compared directly with the expected text.
                       done->set_value({ok, json::parse(text), std::nullopt});
                     },
                     [done](std::string bytes) {
                       // Raw bytes skip JSON parsing, which would reject them. The answer counts
                       // as ok, with a null value and the data in the third field.
                       done->set_value({true, nullptr, std::move(bytes)});
                     }));
    // The limit turns a call that never replies into a test failure instead of a hang.
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, nullptr};
    }
    return fut.get();
  }

  AppContext context_;
  Runtime runtime_;
  RecordingHost host_;
  ShellCore core_;
};

// Names are matched exactly: "Ping" and "ping " with a trailing space are both not found. The same
// ping that succeeds from any window is refused once app_origin is false. Plug-in calls also
// depend on the label, so updater|install from "main" gets as far as its own "nothing downloaded"
// text, while from "snip-0" the ACL stops it.
TEST_F(ShellCoreTest, RoutesCallsByNameAndWindow) {
  struct Case {
    std::string name;
    json args;
    std::string label;
    bool app_origin;
    bool ok;
    json value;
  } cases[] = {
      {"ping", {{"name", "甲"}}, "main", true, true, "pong, 甲"},
      {"ping", {{"name", "x"}}, "snip-0", true, true, "pong, x"},  // own commands: any window
      {"ping", {{"name", "x"}}, "main", false, false, "Command ping not allowed by ACL"},
      {"Ping", {{"name", "x"}}, "main", true, false, "Command Ping not found"},
      {"ping ", {{"name", "x"}}, "main", true, false, "Command ping  not found"},
      {"ping", json::object(), "main", true, false,
       "invalid args `name` for command `ping`: command ping missing required key name"},
      {"plugin:dialog|open", json::object(), "snip-0", true, false,
       "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|open", json::object(), "main", false, false,
       "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:process|exit", json::object(), "main", true, false,
       "Command plugin:process|exit not allowed by ACL"},
      {"plugin:app|version", json::object(), "pin-1", true, true, "26.10.2301"},
      {"plugin:app|name", json::object(), "main", true, true, "Quorvelle"},
      {"plugin:menu|new", json::object(), "main", true, false,
       "plugin:menu|new is unsupported on this platform"},
      {"plugin:updater|download", json::object(), "main", true, false, "没有可下载的更新"},
      {"plugin:updater|install", json::object(), "main", true, false, "没有已下载的更新"},
      {"plugin:updater|install", json::object(), "snip-0", true, false,
       "Command plugin:updater|install not allowed by ACL"},
      {"plugin:updater|check",
       {{"timeout", "soon"}},
       "main",
       true,
       false,
       "timeout 必须是非负的毫秒数"},
      {"plugin:deep-link|get_current", json::object(), "main", true, true, nullptr},
      {"plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       "main",
       true,
       false,
       "只允许打开 http、https 和 mailto 链接"},
      {"plugin:shell|open",
       {{"path", "javascript:alert(1)"}},
       "main",
       true,
       false,
       "只允许打开 http、https 和 mailto 链接"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args, c.label, c.app_origin);
    EXPECT_EQ(a.ok, c.ok) << c.name << " from " << c.label << ": " << a.value;
    EXPECT_EQ(a.value, c.value) << c.name << " from " << c.label;
  }
}

// The host sees the name without its "plugin:" prefix, together with the caller's label and
// untouched arguments.
TEST_F(ShellCoreTest, WindowPluginsGoToTheHostWithTheCallingLabel) {
  auto a = call("plugin:window|set_size", json{{"width", 10}}, "pin-7");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["command"], "window|set_size");
  EXPECT_EQ(a.value["label"], "pin-7");
  EXPECT_EQ(a.value["args"]["width"], 10);
}

TEST_F(ShellCoreTest, EventsReachTheHost) {
  ASSERT_TRUE(call("plugin:event|emit", json{{"event", "a://b"}, {"payload", {{"n", 1}}}}).ok);
  ASSERT_TRUE(
      call("plugin:event|emit_to", json{{"target", "snip-1"}, {"event", "c://d"}, {"payload", "p"}})
          .ok);
  // This one enters through the core directly, with no calling window and no reply to wait for.
  core_.emit_event("library://assets-changed", nullptr);
  // The lock stays held to the end of the test, because host_.events is shared with whichever
  // thread delivers the events.
  std::unique_lock lock(host_.mu);
  // The predicate is checked before sleeping, so events delivered before this line are not missed.
  ASSERT_TRUE(
      host_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return host_.events.size() >= 3; }));
  EXPECT_EQ(host_.events[0].first, "");
  EXPECT_EQ(host_.events[0].second, (json{{"event", "a://b"}, {"payload", {{"n", 1}}}}));
  // The target of emit_to becomes the first half of the recorded pair, and the event itself is the
  // second half.
  EXPECT_EQ(host_.events[1].first, "snip-1");
  EXPECT_EQ(host_.events[1].second["payload"], "p");
  EXPECT_EQ(host_.events[2].second["event"], "library://assets-changed");
}

TEST_F(ShellCoreTest, FileReadsStayInsideTheScope) {
  ScratchDir dir;
  write_file(dir / "lib/a.txt", "你好");
  // The length is given explicitly because the data begins with a NUL, at which a plain C string
  // would end.
  write_file(dir / "lib/b.bin", std::string("\0\x01\xff", 3));
  write_file(dir / "private/key.txt", "secret");
  core_.scope().allow_directory(dir / "lib", true);
  auto path = [&](const char* rel) { return json{{"path", (dir / rel).string()}}; };

  auto text = call("plugin:fs|read_text_file", path("lib/a.txt"));
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.value, "你好");
  auto bytes = call("plugin:fs|read_file", path("lib/b.bin"));
  EXPECT_TRUE(bytes.ok);
  EXPECT_EQ(bytes.bytes, std::string("\0\x01\xff", 3));
  EXPECT_FALSE(call("plugin:fs|read_file", path("private/key.txt")).ok);
  auto listing = call("plugin:fs|read_dir", path("lib"));
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.value.size(), 2u);
  // A refusal would carry a text value, so comparing with false also proves that the question was
  // answered: a missing file inside the scope is a normal "no".
  EXPECT_EQ(call("plugin:fs|exists", path("lib/nope")).value, false);

  // The second path starts inside lib and climbs out through "..", so comparing the raw text with
  // the allowed prefix would wrongly accept it.
  for (const char* rel : {"private/key.txt", "lib/../private/key.txt"}) {
    auto denied = call("plugin:fs|read_text_file", path(rel));
    EXPECT_FALSE(denied.ok) << rel;
    EXPECT_TRUE(denied.value.get<std::string>().starts_with("forbidden path: ")) << denied.value;
  }
  EXPECT_FALSE(call("plugin:fs|read_dir", path("private")).ok);
  EXPECT_FALSE(call("plugin:fs|exists", path("private/key.txt")).ok);
  // A relative path is refused even though a file of that name exists in the allowed folder.
  EXPECT_FALSE(call("plugin:fs|read_text_file", json{{"path", "lib/a.txt"}}).ok);
  // Granted only to the main window.
  EXPECT_FALSE(call("plugin:fs|read_text_file", path("lib/a.txt"), "snip-0").ok);
}

TEST_F(ShellCoreTest, LineReadersGiveOneLineAtATimeInsideTheScope) {
  ScratchDir dir;
  // The text covers a CRLF ending, an empty line, and a last line with no newline. The four
  // results have their endings removed, and the empty line stays an empty string.
  write_file(dir / "lib/log.txt", "first\r\n第二行\n\nlast");
  write_file(dir / "private/key.txt", "secret\n");
  core_.scope().allow_directory(dir / "lib", true);
  auto path = [&](const char* rel) { return json{{"path", (dir / rel).string()}}; };

  auto opened = call("plugin:fs|read_text_file_lines", path("lib/log.txt"));
  ASSERT_TRUE(opened.ok) << opened.value;
  json rid{{"rid", opened.value}};
  std::vector<json> lines;
  // Four lines and the closing null take five calls. The bound of ten keeps a reader that never
  // reports its end from looping forever.
  for (int i = 0; i < 10; ++i) {
    auto next = call("plugin:fs|read_text_file_lines_next", rid);
    ASSERT_TRUE(next.ok) << next.value;
    if (next.value.is_null()) break;
    lines.push_back(next.value);
  }
  EXPECT_EQ(lines, (std::vector<json>{"first", "第二行", "", "last"}));
  // The reader is closed once it has reported the end.
  EXPECT_FALSE(call("plugin:fs|read_text_file_lines_next", rid).ok);

  // Two readers on one file do not share a position.
  auto a = call("plugin:fs|read_text_file_lines", path("lib/log.txt")).value;
  // The second reader is opened before the first is advanced, so a shared position would make one
  // of the two reads below return the second line.
  auto b = call("plugin:fs|read_text_file_lines", path("lib/log.txt")).value;
  EXPECT_NE(a, b);
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", json{{"rid", a}}).value, "first");
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", json{{"rid", b}}).value, "first");

  // A missing file inside the scope gets the same text as a forbidden one, and the message repeats
  // the path as the caller wrote it, ".." included.
  for (const char* rel : {"private/key.txt", "lib/../private/key.txt", "lib/missing.txt"}) {
    auto denied = call("plugin:fs|read_text_file_lines", path(rel));
    EXPECT_FALSE(denied.ok) << rel;
    EXPECT_EQ(denied.value, "forbidden path: " + (dir / rel).string());
  }
  EXPECT_FALSE(call("plugin:fs|read_text_file_lines", path("lib/log.txt"), "snip-0").ok);
  EXPECT_FALSE(call("plugin:fs|read_text_file_lines_next", json{{"rid", 999}}).ok);
}

// Every name of the table, the plug-in calls included, has exactly one typed row or a declared
// "unavailable"; a plug-in row no window is granted could never be reached.
TEST_F(ShellCoreTest, EveryCommandAndPluginCallHasExactlyOneRow) {
  const auto table = lib::command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto& d = core_.dispatcher();
    // A row's index in the table is also its key in the dispatcher.
    const bool served = d.has_handler(i);
    // For two booleans, "not equal" means exactly one is true: a command with both a handler and
    // an unavailable mark fails, and so does one with neither.
    EXPECT_NE(served, d.is_unavailable(i)) << table[i].name;
    if (served) EXPECT_TRUE(d.row_types(i).has_value()) << table[i].name << " is untyped";
    if (table[i].area == lib::CommandArea::Plugins) {
      EXPECT_TRUE(context_.acl.allowed().contains(table[i].name)) << table[i].name;
    }
  }
}

// The plug-ins' own argument texts, and calls that used to take the calls thread down.
TEST_F(ShellCoreTest, PluginCallsReadTheirArgumentsLeniently) {
  ScratchDir dir;
  core_.scope().allow_directory(dir.path(), true);
  const std::string made = (dir / "made").string();
  struct Case {
    std::string name;
    lib::CallArgs args;
    bool ok;
    json value;
  } cases[] = {
      {"plugin:app|version", lib::Bytes{1, 2}, true, "26.10.2301"},
      {"plugin:event|listen", json::object(), true, nullptr},
      {"plugin:event|unlisten", json::array(), true, nullptr},
      {"plugin:event|emit", json{{"payload", 1}}, false, "missing required key event"},
      {"plugin:event|emit", json{{"event", 7}}, false, "missing required key event"},
      {"plugin:event|emit_to", json{{"event", "a://b"}}, false, "missing required key target"},
      {"plugin:event|emit_to", json{{"event", "a://b"}, {"target", {{"label", 1}}}}, false,
       "missing required key target"},
      {"plugin:fs|exists", lib::Bytes{1}, false, "fs calls take JSON arguments"},
      {"plugin:fs|exists", json{{"path", nullptr}}, false, "missing required key path"},
      {"plugin:fs|exists", json{{"path", "rel/x"}}, false, "forbidden path: rel/x"},
      {"plugin:fs|read_text_file_lines", lib::Bytes{1}, false, "missing required key path"},
      {"plugin:fs|read_text_file_lines_next", json{{"rid", 1.5}}, false,
       "missing required key rid"},
      {"plugin:fs|read_text_file_lines_next", json{{"rid", -1}}, false, "resource id is invalid"},
      {"plugin:fs|mkdir", json{{"path", made}, {"options", {{"recursive", "yes"}}}}, true, nullptr},
      {"plugin:fs|exists", json{{"path", made}}, true, true},
      {"plugin:shell|open", json{{"path", 1}}, false, "只允许打开 http、https 和 mailto 链接"},
      {"plugin:shell|open", lib::Bytes{1}, false, "只允许打开 http、https 和 mailto 链接"},
      {"plugin:updater|check", json{{"timeout", -1}}, false, "timeout 必须是非负的毫秒数"},
      {"plugin:fs|scope-app-index", json::object(), false,
       "plugin:fs|scope-app-index is unsupported on this platform"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.value;
    EXPECT_EQ(a.value, c.value) << c.name;
  }
}

// shell|open hands the address, alone, to the desktop's handler (xdg-open, else gio).
TEST_F(ShellCoreTest, OpeningAnAddressHandsItToTheDesktop) {
  ScratchDir bin;
  const fs::path fifo = bin / "argv";
  // A FIFO makes the two sides meet: the fake program blocks on opening it for writing until the
  // test has it open for reading, so no output is lost.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* program : {"xdg-open", "gio"}) {
    // The shell's printf repeats its format for each argument, so the program path and every
    // argument end in "|". An address split in two would show as an extra field.
    write_file(bin / program, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + fifo.string() + "'\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  // Only the scratch folder is on PATH, so the real desktop programs cannot be found by name.
  test::ScopedEnv path("PATH", bin.path().c_str());

  // The fake's first line, once it has written it.
  auto heard = [&]() -> std::string {
    // Non-blocking open returns at once with no writer present; a blocking one would hang if no
    // program was ever started.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "<no fifo>";
    std::string out;
    pollfd p{fd, POLLIN, 0};
    // Waits up to 30 seconds for output. When the writer closes its end, read returns 0 and the
    // loop stops; on a timeout the text stays empty and the comparison fails.
    while (::poll(&p, 1, 30'000) > 0) {
      char buf[512];
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  };

  auto a = call("plugin:shell|open", json{{"path", "https://example.com/a?b=1&c"}});
  EXPECT_TRUE(a.ok) << a.value;
  // The "&c" survives inside a single field, which shows that no shell interpreted the address on
  // the way.
  EXPECT_EQ(heard(), (bin / "xdg-open").string() + "|https://example.com/a?b=1&c|");

  // With xdg-open gone the call falls back to gio, which needs the extra word "open" before the
  // address.
  fs::remove(bin / "xdg-open");
  a = call("plugin:shell|open", json{{"path", "mailto:a@b.c"}});
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(heard(), (bin / "gio").string() + "|open|mailto:a@b.c|");
}

TEST_F(ShellCoreTest, OpenableUrls) {
  for (const char* url : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "HTTPS://X"}) {
    EXPECT_TRUE(openable_url(url)) << url;
  }
  for (const char* url : {"file:///etc", "javascript:1", "smb://h/s", "/usr/bin/x", "", "x y"}) {
    EXPECT_FALSE(openable_url(url)) << url;
  }
}

}  // namespace
}  // namespace qv::shell
