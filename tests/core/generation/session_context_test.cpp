/*
 * Checks what can be read back about a generation session once its turns are stored: its last
 * outputs, its first and latest provider and its Codex thread. The fixture writes one asset and
 * one generation_meta analysis per output, and the tests then query by session id. A shared
 * counter supplies ids and rising times, so the order of the turn calls decides which turn is
 * newest. The last test looks up an asset's name by store path instead.
 */
#include "core/generation/session_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/generation_records.h"
#include "common/test_library.h"

namespace qv::core::generation {
namespace {

using Paths = std::vector<std::string>;

class SessionContext : public ::testing::Test {
 protected:
  // One turn of `session`: an asset per output, each with its generation record.
  void turn(const std::string& session, const std::string& key, const std::string& provider,
            const Paths& outputs, const std::string& media = "image",
            std::optional<std::string> codex_thread = std::nullopt) {
    for (const auto& path : outputs) {
      const auto id = "a" + std::to_string(++seq);
      lib.add_asset_row({.id = id, .store_path = path});
      auto payload = nlohmann::json::parse(test::generation_meta_payload(
          {.session_id = session, .turn_key = key, .provider = provider, .media = media}));
      if (codex_thread) payload["codex_thread"] = *codex_thread;
      // The time is 100 + seq, so a test's first output is at 101 and the next at 102. The counter
      // runs on across sessions, which is why the fifth output written below is found as an5.
      test::insert_analysis_at(lib.db(), "an" + std::to_string(seq), id, "generation_meta",
                               payload.dump(), 100 + seq);
    }
  }
  test::TestLibrary lib;
  int seq = 0;
};

TEST_F(SessionContext, LastOutputsOfTheNewestTurn) {
  Paths twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("/o/p" + std::to_string(i) + ".png");
  turn("many", "k1", "jimeng", {"/o/old.png"});
  turn("many", "k2", "jimeng", twelve);
  turn("video-last", "k1", "jimeng", {"/o/pic.png"});
  turn("video-last", "k2", "jimeng", {"/o/clip.mp4"}, "video");
  turn("upper", "k1", "jimeng", {"/o/a.MP4", "/o/b.Mov"});
  turn("mixed", "k1", "jimeng", {"/o/a.mp4", "/o/b.png", "/o/noext"});
  turn("other", "k1", "jimeng", {"/o/x.png"});

  // The newest turn of "many" has twelve outputs, of which p0 to p9 come back: the limit of ten
  // keeps the front of the turn. A newest turn of videos gives an empty list and does not fall
  // back to the pictures of the turn before. Video extensions match in either case, and a path
  // without an extension is kept.
  const struct {
    std::string session;
    Paths want;
  } cases[] = {
      {"many", Paths(twelve.begin(), twelve.begin() + 10)},
      {"video-last", {}},
      {"upper", {}},
      {"mixed", {"/o/b.png", "/o/noext"}},
      {"unknown", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_codex_thread(lib.db(), c.session).last_outputs, c.want) << c.session;
  }
}

TEST_F(SessionContext, ProvidersAndCodexThread) {
  turn("S", "k1", "jimeng", {"/o/1.png"});
  turn("S", "k2", "codex-cli", {"/o/2.png"}, "image", "thread-old");
  turn("S", "k3", "codex-cli", {"/o/3.png"}, "image", "thread-new");
  turn("S", "k4", "quorvelle-cloud", {"/o/4.png"});
  turn("one", "k1", "jimeng", {"/o/5.png"});

  auto s = find_codex_thread(lib.db(), "S");
  EXPECT_EQ(s.first_provider, "jimeng");
  EXPECT_EQ(s.latest_provider, "quorvelle-cloud");
  // k4 recorded no thread, so the value comes from k3, the newest turn that has one.
  EXPECT_EQ(s.codex_thread, "thread-new");
  EXPECT_EQ(s.last_outputs, Paths{"/o/4.png"});

  auto one = find_codex_thread(lib.db(), "one");
  EXPECT_EQ(one.first_provider, "jimeng");
  EXPECT_EQ(one.latest_provider, "jimeng");
  EXPECT_EQ(one.codex_thread, std::nullopt);

  EXPECT_EQ(find_codex_thread(lib.db(), "none"), GenerationSessionContext{});

  // A provider stored as a number is no provider.
  lib.exec("UPDATE analyses SET payload = json_set(payload, '$.provider', 7) WHERE id = 'an5'");
  EXPECT_EQ(latest_session_provider(lib.db(), "one", true), std::nullopt);
}

TEST_F(SessionContext, AssetNameByStorePath) {
  lib.add_asset_row({.id = "A", .name = "小猫", .store_path = "/lib/cat.png"});
  auto conn = lib.db().lock();
  auto cat = asset_name_by_store_path(conn, "/lib/cat.png");
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, std::optional<std::string>("小猫"));
  auto none = asset_name_by_store_path(conn, "/lib/none.png");
  // The outer value says the query worked and the inner one whether a row matched, so an unknown
  // path is not an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace qv::core::generation
