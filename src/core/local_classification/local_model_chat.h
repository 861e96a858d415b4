// The conversation with the local vision-language model: one chat-completions request per
// question, in a proposing mode (short label names for the picture) or a judging mode (each
// given label, in order, matches or not), with a strict answer schema; the answer is checked and
// turned into one `Prediction`. Failures are the texts the status shows.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels/label_records.h"
#include "core/local_classification/local_model_server.h"

namespace qv::core::local_classification {

inline constexpr std::size_t kMaxDescriptionChars = 1200;
inline constexpr std::size_t kMaxPredictionTags = 6;
inline constexpr std::string_view kRepeatedOrMissing = "模型标签判断重复或遗漏";
inline constexpr std::string_view kStoppedClassification = "已停止分类";

struct ExampleImage {
  std::string data_url;
  bool positive = false;  // put under the label by the user; false: excluded from it
};

struct Prediction {
  std::string description;
  std::vector<std::string> tags;     // normalized names, sorted by bytes, no duplicates
  std::vector<std::string> matches;  // ids of given labels, sorted by bytes, no duplicates
  friend bool operator==(const Prediction&, const Prediction&) = default;
};

struct ChatQuestion {
  std::string target;  // data URL
  std::vector<labels::Label> labels;
  std::vector<ExampleImage> examples;
  bool propose = false;
};

// The first text part: opening, mode text, "已有标签及含义：", the labels as compact JSON
// (`name` then `description`, raw UTF-8), "。不确定的细节不要编造。".
std::string instruction_text(const std::vector<labels::Label>& labels, bool propose);

// The request body, compact, every object's keys in byte order except each judge item's
// `properties` (`name`, `evidence`, `match`).
std::string chat_request_body(const ChatQuestion& question);

// Checks a parsed-as-text answer body against the question's mode and labels.
std::expected<Prediction, std::string> read_chat_answer(std::string_view body,
                                                        const std::vector<labels::Label>& labels,
                                                        bool propose);

// One request and its answer.
boost::asio::awaitable<std::expected<Prediction, std::string>> local_model_chat(
    LocalModelServer& server, const ChatQuestion& question, const std::atomic<bool>& stop);

// `local_model_chat`; in judging mode a "模型标签判断重复或遗漏" over more than one label is asked
// again one label at a time (the stop flag read before each), the matches joined in label order.
boost::asio::awaitable<std::expected<Prediction, std::string>> ask_local_model(
    LocalModelServer& server, const ChatQuestion& question, const std::atomic<bool>& stop);

}  // namespace qv::core::local_classification
