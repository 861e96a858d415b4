/*
 * Covers the short activity list of a card request, from raw event to reply. public_event_of turns
 * one JSON event into a public entry or nothing, and add_public_event merges entries into a
 * bounded list. write_public_progress stores the list in the card folder, where
 * card_progress_reply reads it back. The last test makes one round trip with the real writer and
 * uses hand-written files for the refusals.
 */
#include "core/local_agents/virid_od/codex/card_progress.h"

#include <gtest/gtest.h>

#include "core/local_agents/virid_od/card_replies.h"
#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "tests/common/error_text.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using testing::kId;

std::optional<PublicEvent> of(const char* text) {
  return public_event_of(nlohmann::json::parse(text), 7);
}

// An empty text means that the event yields no entry. A command fails on a non-zero exit code such
// as 2, or on a "failed" status even when the code is 0. The largest unsigned 64-bit exit code
// does not fit a signed 64-bit integer and is expected to count as done.
TEST(CardPublicProgress, EventsOfTheItemKinds) {
  struct Case {
    const char* event;
    std::optional<std::string> text, status;
  } cases[] = {
      {R"({"type":"item.started","item":{"id":"a","type":"web_search"}})", "搜索网页", "running"},
      {R"({"type":"item.started","item":{"id":"a","type":"file_change"}})", "写入文件", "running"},
      {R"({"type":"item.completed","item":{"id":"a","type":"mcp_tool_call"}})", "调用工具", "done"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":2}})",
       "执行本机命令", "failed"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":0,"status":"failed"}})",
       "执行本机命令", "failed"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":18446744073709551615}})",
       "执行本机命令", "done"},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})", std::nullopt,
       std::nullopt},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"  hi \n"}})", "hi",
       "done"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"   "}})", std::nullopt,
       std::nullopt},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"secret"}})", std::nullopt,
       std::nullopt},
      {R"({"type":"turn.completed"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = of(c.event);
    EXPECT_EQ(e.has_value(), c.text.has_value()) << c.event;
    // The check above does not stop the test on a mismatch, so this guard keeps the empty
    // optionals from being read.
    if (e && c.text) {
      EXPECT_EQ(e->text, *c.text) << c.event;
      EXPECT_EQ(e->status, *c.status) << c.event;
      EXPECT_EQ(e->at, 7u);
    }
  }
  // An id of 150 characters is cut to 100.
  auto long_id = of((R"({"type":"item.started","item":{"type":"web_search","id":")" +
                     std::string(150, 'i') + "\"}}")
                        .c_str());
  EXPECT_EQ(long_id->id.size(), 100u);
  EXPECT_FALSE(completed_agent_message(nlohmann::json::parse(
      R"({"type":"item.completed","item":{"type":"agent_message","text":" "}})")));
  // A message of 1300 characters is cut to 1200 and not dropped, while the blank one above gives
  // nothing.
  EXPECT_EQ(completed_agent_message(
                nlohmann::json::parse(
                    (R"({"type":"item.completed","item":{"type":"agent_message","text":")" +
                     std::string(1300, 'm') + "\"}}")))
                ->size(),
            1200u);
}

TEST(CardPublicProgress, MergeByIdAndTheLimit) {
  std::vector<PublicEvent> list;
  add_public_event(list, {"c1", "tool", "执行本机命令", "running", 1});
  // An empty id does not merge: this entry and its twin below stay separate, while the second c1
  // entry replaces the first in place. That leaves 3 entries, with c1 still at the front.
  add_public_event(list, {"", "message", "a", "done", 2});
  add_public_event(list, {"c1", "tool", "执行本机命令", "done", 3});
  add_public_event(list, {"", "message", "a", "done", 4});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].status, "done");
  EXPECT_EQ(list[0].at, 3u);
  // 3 + 200 entries exceed the limit of 200, so the 3 oldest fall out and n0 becomes the front.
  for (int i = 0; i < 200; ++i)
    add_public_event(list, {"n" + std::to_string(i), "tool", "t", "done", 5});
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().id, "n0");
}

TEST(CardPublicProgress, TheProgressReplyReadsWhatTheWriterWrote) {
  test::ScratchDir app;
  auto card = agent_ds_inbox_dir(app.path()) / "codex" / std::string(kId);
  auto reply = [&] { return card_progress_reply(app.path(), std::string(kId)); };
  EXPECT_EQ(*reply(), nlohmann::ordered_json::array());  // no card folder: a local request
  fs::create_directories(card);
  // Malformed on purpose. It does no harm until request.json exists; after that the same file
  // gives the missing field error.
  test::write_file(card / "public-progress.json", "[{\"bad\":1}]");
  EXPECT_EQ(*reply(), nlohmann::ordered_json::array());  // no request.json: nothing to show
  test::write_file(card / "request.json", "{}");
  EXPECT_EQ(error_text(reply()), "json: missing field `id`");
  std::vector<PublicEvent> list = {{"c1", "tool", "执行本机命令", "done", 9}};
  ASSERT_TRUE(write_public_progress(files::real_file_env(), card, list));
  // Comparing the dumped text also pins the order of the keys, which a comparison of JSON values
  // could miss.
  EXPECT_EQ(reply()->dump(),
            R"([{"id":"c1","kind":"tool","text":"执行本机命令","status":"done","at":9}])");
  // Many JSON parsers quietly keep the last of two equal keys; here the repeated id must be an
  // error.
  test::write_file(card / "public-progress.json",
                   R"([{"id":"a","id":"b","kind":"t","text":"t","status":"s","at":1}])");
  EXPECT_EQ(error_text(reply()).rfind("json: duplicate field", 0), 0u);
  // The padding is legal whitespace around an empty array, so size is the one reason to refuse
  // these 4,000,002 bytes.
  test::write_file(card / "public-progress.json", "[" + std::string(4000000, ' ') + "]");
  EXPECT_EQ(error_text(reply()), "Agent 过程记录过大");
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
