/*
 * Checks the functions that interpret ComfyUI's queue and history JSON: whether a prompt is
 * queued, why a run failed, how long it took and which output names may be fetched. The inputs
 * come from another program, so each table mixes well-formed entries with wrong types and missing
 * parts, which must give a plain "no" or an absent value. Status messages are pairs of a name and
 * a data object, and both the failure and the timing checks read them in list order.
 */
#include "core/comfy/history.h"

#include <gtest/gtest.h>

namespace qv::core::comfy {
namespace {

using nlohmann::json;

json message(const char* name, json data) { return json::array({name, std::move(data)}); }

TEST(ComfyHistoryTest, QueueListsMatchOnlyTextPromptIds) {
  // The prompt id is the second element of a queue entry and must be equal text: 77 and "P1" do
  // not match "p1". The stray "x" is skipped without ending the search. A null pointer stands for
  // an absent queue.
  const struct {
    std::optional<json> queue;
    bool found;
  } cases[] = {
      {std::nullopt, false},
      {json::array(), false},
      {json::array({json::array({1})}), false},
      {json::array({json::array({1, 77})}), false},
      {json::array({json::array({1, "P1"})}), false},
      {json::array({"x", json::array({1, "p1", {}, {}})}), true},
      {json{{"p1", 1}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue_contains_prompt(c.queue ? &*c.queue : nullptr, "p1"), c.found)
        << (c.queue ? c.queue->dump() : "absent");
  }
}

TEST(ComfyHistoryTest, FailureTextComesFromTheFirstErrorOrInterruption) {
  // The first matching message decides, so an interruption followed by an OOM error reports the
  // interruption. An error whose message is not text, or which has no data, falls back to the
  // interruption wording; with no such message at all the bare failure text remains.
  const struct {
    json messages;
    const char* text;
  } cases[] = {
      {json::array({message("execution_start", {}), message("execution_interrupted", {}),
                    message("execution_error", {{"exception_message", "OOM"}})}),
       "ComfyUI 生成失败：任务被中断"},
      {json::array({message("execution_error", {{"exception_message", "CUDA out of memory"}})}),
       "ComfyUI 生成失败：CUDA out of memory"},
      {json::array({message("execution_error", {{"exception_message", 3}})}),
       "ComfyUI 生成失败：任务被中断"},
      {json::array({json::array({"execution_error"})}), "ComfyUI 生成失败：任务被中断"},
      {json::array({message("execution_start", {}), "junk", message("execution_success", {})}),
       "ComfyUI 生成失败"},
      {json("not a list"), "ComfyUI 生成失败"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        comfy_failure_default_text(comfy_failure_message(find_execution_failure(&c.messages))),
        c.text)
        << c.messages;
  }
}

TEST(ComfyHistoryTest, GenerationTimeNeedsBothTimestampsOfThePrompt) {
  // An array, spelled out: a list of [text, object] pairs would otherwise read as an object.
  auto entry = [](std::vector<json> messages) {
    return json{{"status", {{"messages", json(std::move(messages))}}}};
  };
  // The timestamp is raw JSON so that rows can pass fractions and negative numbers.
  auto at = [](const char* name, json ts, const char* prompt = "p1") {
    return message(name, {{"prompt_id", prompt}, {"timestamp", std::move(ts)}});
  };
  // The result is success minus start, 350 - 100 = 250. A start of 400 gives no value, since an
  // unsigned difference would wrap. The prompt's first start message is binding: 100.5 makes the
  // time absent although a usable 100 follows. Two zero timestamps give 0, which differs from
  // absent.
  const struct {
    json entry;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {entry({at("execution_start", 100), at("execution_success", 350)}), 250},
      {entry({at("execution_start", 400), at("execution_success", 350)}), std::nullopt},
      {entry({at("execution_start", 10, "other"), at("execution_start", 100),
              at("execution_success", 350)}),
       250},
      {entry({at("execution_start", 100.5), at("execution_start", 100),
              at("execution_success", 350)}),
       std::nullopt},
      {entry({at("execution_start", -1), at("execution_success", 350)}), std::nullopt},
      {entry({at("execution_start", 100)}), std::nullopt},
      {entry({at("execution_success", 350)}), std::nullopt},
      {entry({at("execution_start", 0), at("execution_success", 0)}), 0},
      {json{{"status", {{"messages", {{"a", "b"}}}}}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_comfy_history_status(c.entry, "p1"), c.ms) << c.entry;
}

TEST(ComfyHistoryTest, OnlyPlainMp4NamesAreFetched) {
  // Both slash styles are refused, so a name cannot point into another folder. The suffix is
  // case-sensitive and must come last, and ".mp4" alone is enough.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Quorvelle_00001_.mp4", true},
      {".mp4", true},
      {"a/b.mp4", false},
      {"a\\b.mp4", false},
      {"clip.MP4", false},
      {"clip.mp4.part", false},
      {"mp4", false},
      {std::nullopt, false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(is_mp4_output(name).has_value(), ok) << name.value_or("absent");
  }
}

}  // namespace
}  // namespace qv::core::comfy
