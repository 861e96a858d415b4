// Automatic naming end to end: pictures imported through qv-test-host with naming switched on,
// the fake Codex CLI answering, events read from /events and the library read with sqlite3.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/db_queries.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "fakes/codex/codex_sandbox.h"
#include "support/unique_fd.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the import, naming and manual rename of four pictures against a fake CLI that is held at a
// gate, then checks the event stream and the database. The CLI's record file shows how many runs
// have started, so the test can act while three are in progress. The order matters: subscribe to
// events, import, wait for three calls, rename, and only then open the gate.
std::string agent_message(const std::string& text) {
  return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}
      .dump();
}

// Counts newline characters, so a record still being written without its line end is not counted.
// A file not yet created counts as 0.
std::size_t line_count(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  const std::string text = test::read_file(file);
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// Waits, with a generous bound, until `file` holds `lines` lines.
bool wait_for_lines(const fs::path& file, std::size_t lines) {
  // The watch is on the directory because the file may not exist yet, so that directory must
  // already exist. It is set before the first count: a write landing between a count and the poll
  // stays queued and wakes the poll.
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  if (!watch.valid() || ::inotify_add_watch(watch.get(), file.parent_path().c_str(),
                                            IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    return false;
  }
  alignas(inotify_event) char buf[4096];
  while (line_count(file) < lines) {
    // The 120 s limit applies to each wait, not to the whole loop. The event's contents are
    // ignored, since the loop recounts the file.
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0 || ::read(watch.get(), buf, sizeof buf) <= 0) return false;
  }
  return true;
}

std::vector<unsigned> active_counts(const std::vector<json>& events) {
  std::vector<unsigned> out;
  for (const auto& e : events) {
    if (e["event"] == "codex://auto-active") out.push_back(e["payload"].get<unsigned>());
  }
  return out;
}

TEST(AutoNameHostTest, FourImportsAreNamedThreeAtATimeAndAManualNameStays) {
  test::ScratchDir dir;
  test::write_file(dir / "data" / "settings.json", R"({"auto_analyze_on_ingest": true})");
  const fs::path calls = dir / "codex" / "calls.jsonl";
  const fs::path gate = dir / "codex" / "gate";
  // dump() escapes the line breaks inside the message, so the answer stays at two JSON lines.
  test::write_file(dir / "codex" / "out.jsonl",
                   R"({"type":"thread.started","thread_id":"th-7"})"
                   "\n" +
                       agent_message("命名：海边日落\n## 构图\n居中的海平线\n[[CAT: 风景]]") +
                       "\n");
  std::vector<std::string> sources;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / "in" / fmt::format("photo-{}.jpg", i);
    test::write_photo(p, 320, 240, i);
    sources.push_back(p.string());
  }

  test::TestHost host(dir.path(),
                      {{"QUORVELLE_CODEX_BINARY", test::fake_codex_path().string()},
                       {"FAKE_CODEX_STDOUT_FILE", (dir / "codex" / "out.jsonl").string()},
                       {"FAKE_CODEX_RECORD", calls.string()},
                       {"FAKE_CODEX_GATE", gate.string()},
                       {"QUORVELLE_LOG", "warn"}});
  // Subscribed before the import so that the first count, 1, is not missed.
  test::HostEvents events(host);
  const json imported = host.invoke("import_files", {{"sources", sources}});
  ASSERT_EQ(imported.size(), 4u) << imported;

  // Three CLI runs hold the naming permits; the fourth picture waits for one.
  ASSERT_TRUE(wait_for_lines(calls, 3)) << host.output();
  const std::string recorded = test::read_file(calls);
  const json first_call = json::parse(recorded.substr(0, recorded.find('\n')));
  const auto& argv = first_call["argv"];
  const auto image_at = std::ranges::find(argv, json("--image"));
  ASSERT_NE(image_at, argv.end()) << first_call;
  // The user names that picture while the model is still looking at it.
  std::string renamed_id;
  for (const auto& a : imported) {
    // The element after --image is the picture's path; matching it to store_path gives the asset
    // id without assuming which import ran first.
    if (a["store_path"] == *(image_at + 1)) renamed_id = a["id"];
  }
  ASSERT_FALSE(renamed_id.empty()) << first_call;
  host.invoke("rename_asset", {{"id", renamed_id}, {"newName", "我的名字"}});
  EXPECT_EQ(line_count(calls), 3u);

  test::write_file(gate, "");
  // Each of the four runs reports a count when it starts and when it ends, as in 1, 2, 3, 2, 3, 2,
  // 1, 0.
  ASSERT_TRUE(events.read_until([](const std::vector<json>& e) {
    return active_counts(e).size() == 8;
  })) << host.output();
  const auto counts = active_counts(events.events());
  EXPECT_EQ(counts.front(), 1u);
  EXPECT_EQ(counts.back(), 0u);
  EXPECT_LE(*std::ranges::max_element(counts), 3u);
  EXPECT_EQ(line_count(calls), 4u);

  const fs::path db =
      fs::path(host.invoke("library_root", json::object()).get<std::string>()) / "library.db";
  EXPECT_EQ(test::run_sqlite(db, "SELECT name FROM assets WHERE id = '" + renamed_id + "';"),
            "我的名字\n");
  // Three, not four: the late model answer must not overwrite the manual name.
  EXPECT_EQ(test::run_sqlite(db, "SELECT COUNT(*) FROM assets WHERE name = '海边日落';"), "3\n");
  // The renamed picture still gets its caption, and equal numbers mean one caption per picture.
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT COUNT(DISTINCT asset_id) || ' ' || COUNT(*) FROM analyses "
                             "WHERE kind = 'caption';"),
            "4 4\n");
  // DISTINCT folds the four equal captions into one row, whose text has lost the naming and
  // category lines.
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT DISTINCT json_extract(payload, '$.text') || '|' || provider "
                             "FROM analyses WHERE kind = 'caption';"),
            "## 构图\n居中的海平线|codex\n");
}

}  // namespace
}  // namespace qv::shell
