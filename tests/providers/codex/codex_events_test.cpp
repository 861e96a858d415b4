/*
 * Feeds event lines to the reader and checks what it gathers: the thread id, the agent's messages
 * and the failure worth reporting. The later cases test the functions that turn this state, the
 * exit status and stderr into one failure text, and the fallback for output that is not JSON. None
 * of them starts a process.
 */
#include "providers/codex/codex_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::providers::codex {
namespace {

// The text goes into the JSON as it is, so it must contain no quotes, backslashes or control
// characters.
std::string message_line(const std::string& text) {
  return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text + R"("}})";
}

// The character takes three bytes in UTF-8: 600 of them are 1,800 bytes, and a cut to 500
// characters leaves 1,500. A cut by bytes would leave 166 and a broken one.
std::string cats(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "猫";
  return s;
}

TEST(CodexEvents, TheTrackerKeepsTheFailureThatMatters) {
  const std::string long_text(600, 'e');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> last_error;
    bool turn_failed;
  };
  // Two kinds of failure are kept apart. A plain error is provisional and a completed turn wipes
  // it; a failed turn is final, so neither a later error nor a completed turn replaces it, but
  // another failed turn does. A failed turn whose message is not a string still gets a fixed text,
  // so that the failure is not lost.
  const std::vector<Case> cases = {
      {"error then completed turn leaves nothing",
       {R"({"type":"error","message":"boom"})", R"({"type":"turn.completed"})"},
       std::nullopt,
       false},
      {"error after a failed turn does not replace it",
       {R"({"type":"turn.failed","error":{"message":"quota"}})",
        R"({"type":"error","message":"later"})", R"({"type":"turn.completed"})"},
       "quota",
       true},
      {"the last failed turn wins",
       {R"({"type":"turn.failed","error":{"message":"first"}})",
        R"({"type":"turn.failed","error":{"message":"second"}})"},
       "second",
       true},
      {"a failed turn without a message",
       {R"({"type":"turn.failed","error":{"message":7}})"},
       "Codex turn.failed（未提供错误详情）",
       true},
      {"blank messages change nothing",
       {R"({"type":"error","message":"kept"})", R"({"type":"error","message":" \n "})"},
       "kept",
       false},
      {"messages are trimmed and cut to 500 characters",
       {R"({"type":"error","message":"  )" + long_text + R"(  "})"},
       std::string(500, 'e'),
       false},
      {"500 characters, not bytes",
       {R"({"type":"error","message":")" + cats(600) + R"("})"},
       cats(500),
       false},
      {"lines that are not events are skipped",
       {"not json", "[1,2]", "{broken", R"(  {"type":"error","message":"padded"}  )", "{}",
        R"({"type":5,"message":"typed"})"},
       "padded",
       false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh reader, because the tracker carries over from line to line.
    CodexEventReader reader;
    for (const auto& l : c.lines) reader.read_line(l);
    EXPECT_EQ(reader.tracker().last_error, c.last_error) << c.name;
    EXPECT_EQ(reader.tracker().turn_failed, c.turn_failed) << c.name;
  }
}

TEST(CodexEvents, ThreadIdAndAgentMessagesComeFromTheirEvents) {
  CodexEventReader reader;
  // Covers CRLF endings, a plain text line, invalid UTF-8, a message whose text is a number and a
  // last line without a newline. The bad lines are skipped without stopping the reading, and the
  // second thread id replaces the first.
  reader.read_all(
      "Reading prompt from stdin...\r\n"
      R"({"type":"thread.started","thread_id":"t-1"})"
      "\r\n" +
      message_line("one") + "\n" +
      R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})" + "\n" +
      R"({"type":"item.completed","item":{"type":"agent_message","text":3}})" + "\n" +
      R"({"type":"thread.started","thread_id":"t-2"})" + "\n" + message_line("two") +
      "\n\xff\xfe garbage\n" + message_line("three"));
  EXPECT_EQ(reader.thread_id(), "t-2");
  EXPECT_EQ(reader.messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(reader.joined_messages(), "one\ntwo\nthree");
  // A message is handed back as it is read, for streaming.
  EXPECT_EQ(reader.read_line(message_line("four")), "four");
  // An event that is not an agent message hands nothing back, so a caller can stream whatever is
  // returned.
  EXPECT_EQ(reader.read_line(R"({"type":"turn.completed"})"), std::nullopt);
}

TEST(CodexEvents, FailureDetails) {
  // The two fields are the last error and whether a turn failed.
  const CodexErrorTracker none;
  const CodexErrorTracker errored{"bad", false};
  const CodexErrorTracker failed{"quota", true};
  const CodexErrorTracker failed_silent{std::nullopt, true};
  struct Case {
    std::string name;
    CodexErrorTracker tracker;
    bool exit_ok;
    bool has_text;
    std::string stderr_text;
    std::optional<std::string> detail;
  };
  // A failed turn is a failure even with text and a clean exit. Otherwise text means success, exit
  // code or not, and without text either a bad exit or a recorded error is a failure. The detail
  // prefers the recorded error and falls back to trimmed stderr; with nothing there it is still
  // "stderr: ", because an empty optional would mean success.
  const std::vector<Case> cases = {
      {"text without a failed turn succeeds despite the exit code", errored, false, true, "x",
       std::nullopt},
      {"clean exit, no text, no error", none, true, false, "warn", std::nullopt},
      {"clean exit, no text, an error", errored, true, false, "", "error: bad"},
      {"failed turn after text", failed, true, true, "", "error: quota"},
      {"failed turn without a message falls back to stderr", failed_silent, true, true, "  trace  ",
       "stderr: trace"},
      {"exit 3, nothing at all", none, false, false, "", "stderr: "},
      {"stderr is cut to 500 characters", none, false, false, std::string(700, 's'),
       "stderr: " + std::string(500, 's')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_failure_detail(c.tracker, c.exit_ok, c.has_text, c.stderr_text), c.detail)
        << c.name;
  }
}

TEST(CodexEvents, PlainOutputFallback) {
  // The answer lies between a line reading "codex" and the "tokens used" footer, which may be
  // absent. The marker needs a line before it, so one at the very start does not count. When the
  // answer is blank, the whole trimmed output is returned instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[ts] header\ncodex\n  the answer \ntokens used: 120\n", "the answer"},
      {"header\ncodex\nanswer without footer\n", "answer without footer"},
      {"header\ncodex\n   \ntokens used 3", "header\ncodex\n   \ntokens used 3"},
      {"  no markers at all \n", "no markers at all"},
      {"codex\nat the very start is not a marker", "codex\nat the very start is not a marker"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(parse_codex_plain_output(out), want) << out;
}

TEST(CodexEvents, ExitStatusText) {
  EXPECT_EQ(codex_exit_status_text(3), "exit code: 3");
  // Windows reports crashes as large status values, which are recognisable in hexadecimal;
  // 0xC0000005 is an access violation.
  EXPECT_EQ(codex_exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace qv::providers::codex
