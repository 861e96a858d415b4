/*
 * Builds the judge's request and turns its answer into kept labels and a candidate list for
 * display. Labels are tied to the answer by position: label i is offered as "label_<i>", its
 * probability comes back at index i, and "no_match" takes the last place. An answer has to pass
 * validation with the same label count before its probabilities are used for selection or display.
 * The last functions read refused replies and decide whether another attempt is allowed.
 */
#include "core/labels/cloud/qiv_choice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "support/base64.h"
#include "support/ids.h"

namespace qv::core::labels::cloud {

namespace {

using ojson = nlohmann::ordered_json;

std::string label_key(std::size_t i) { return "label_" + std::to_string(i); }

// The order fixed here is the order of the validated probabilities, so index n is "no_match".
std::vector<std::string> candidate_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(label_key(i));
  keys.emplace_back(kNoMatchKey);
  return keys;
}

// Only JSON numbers count: 1 reads as 1.0, while the string "0.5" gives none.
std::optional<double> number_of(const ojson& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// An absent value fails like one out of range, so callers need a single test for both.
bool unit_interval(std::optional<double> v) {
  return v && std::isfinite(*v) && *v >= 0.0 && *v <= 1.0;
}

}  // namespace

QivJudgeRequest build_qiv_judge_request(std::string_view target_jpeg,
                                        const std::vector<JudgedLabel>& labels) {
  QivJudgeRequest out;
  // Adds the image to the asset table and to the part list in one step, which keeps "image<k>"
  // equal to its position in `images`. The key is returned as a copy, so later growth of the
  // vector does not affect it. The bytes stay borrowed and must outlive the request.
  auto register_image = [&](std::string_view jpeg) {
    ImageAsset asset{ids::new_uuid_v4(), "image" + std::to_string(out.images.size()), jpeg};
    out.request["assets"][asset.key] = {{"type", "image"}, {"part", asset.part}};
    out.images.push_back(std::move(asset));
    return out.images.back().key;
  };
  // Registering the target before any example is what makes it "image0".
  const std::string target = register_image(target_jpeg);
  nlohmann::json criteria = nlohmann::json::object();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const JudgedLabel& label = labels[i];
    nlohmann::json positive = nlohmann::json::array();
    nlohmann::json negative = nlohmann::json::array();
    for (const JudgeExample& example : label.examples) {
      (example.positive ? positive : negative).push_back(register_image(example.jpeg));
    }
    criteria[label_key(i)] = {{"name", label.name},
                              {"description", label.description},
                              {"positive_examples", std::move(positive)},
                              {"negative_examples", std::move(negative)}};
  }
  criteria[std::string(kNoMatchKey)] = {{"name", kNoMatchName}, {"description", kNoMatchCriterion}};
  out.request["model"] = kQivModel;
  out.request["state"] = {{"target", target}};
  out.request["questions"] = {{"labels",
                               {{"type", "choice"},
                                {"instructions", {{"question", kQivQuestion}, {"rule", kQivRule}}},
                                {"criteria", std::move(criteria)}}}};
  return out;
}

// The images follow the order of `request.images`, since the assets refer to them by part number.
// Invalid UTF-8 in a name or description is replaced on writing instead of making `dump` throw.
std::string qiv_judge_body(const QivJudgeRequest& request, bool allow_discovery,
                           std::string_view idempotency_key) {
  nlohmann::json images = nlohmann::json::array();
  for (const ImageAsset& image : request.images) images.push_back(b64::encode(image.jpeg));
  nlohmann::json body = {{"action", "judge"},
                         {"allow_discovery", allow_discovery},
                         {"idempotency_key", idempotency_key},
                         {"images", std::move(images)},
                         {"matching_version", kMatchingVersion},
                         {"request", request.request}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks run from the answer's shape to its numbers to the choice, and the first failure decides
// the text. `n` must be the label count the request was built with.
std::expected<QivChoice, std::string> validate_qiv_choice(const ojson* answer, std::size_t n) {
  if (answer == nullptr || !answer->is_object() || !answer->contains("type") ||
      (*answer)["type"] != "choice") {
    return std::unexpected("Qiv 缺少标签结果或返回类型不是 choice");
  }
  QivChoice choice;
  const auto confidence =
      answer->contains("confidence") ? number_of((*answer)["confidence"]) : std::nullopt;
  if (!unit_interval(confidence)) return std::unexpected("Qiv Choice 置信度无效");
  choice.confidence = *confidence;
  if (!answer->contains("probabilities") || !(*answer)["probabilities"].is_object()) {
    return std::unexpected("Qiv Choice 缺少候选概率");
  }
  const ojson& probabilities = (*answer)["probabilities"];
  // The exact size together with the lookup of every expected key below rules out unknown extra
  // keys.
  if (probabilities.size() != n + 1) return std::unexpected("Qiv Choice 候选概率不完整");
  const std::vector<std::string> keys = candidate_keys(n);
  // Floating-point sums depend on the order of addition, so a fixed order keeps borderline totals
  // repeatable. In byte order "label_10" is added before "label_2".
  std::map<std::string, double> by_key;  // byte order, the order the sum is taken in
  for (const std::string& key : keys) {
    const auto p = probabilities.contains(key) ? number_of(probabilities[key]) : std::nullopt;
    if (!unit_interval(p)) return std::unexpected("Qiv Choice 候选概率无效");
    choice.probabilities.push_back(*p);
    by_key.emplace(key, *p);
  }
  double sum = 0.0;
  for (const auto& [key, p] : by_key) sum += p;
  // Rounded probabilities may miss 1 slightly: 0.33 three times gives 0.99 and passes, 0.97 does
  // not.
  if (!(sum >= 0.98 && sum <= 1.02)) return std::unexpected("Qiv Choice 概率总和无效");
  if (!answer->contains("choice") || !(*answer)["choice"].is_string()) {
    return std::unexpected("Qiv Choice 缺少选中候选");
  }
  const auto chosen = (*answer)["choice"].get<std::string>();
  const auto at = std::find(keys.begin(), keys.end(), chosen);
  if (at == keys.end()) return std::unexpected("Qiv Choice 选择了未知候选");
  const double top = choice.probabilities[static_cast<std::size_t>(at - keys.begin())];
  // Ties are accepted, and the margin forgives tiny differences: with the choice at 0.4, another
  // candidate at 0.4000000005 still passes.
  for (double p : choice.probabilities) {
    if (p > top + 0.000000001) return std::unexpected("Qiv Choice 选中候选不是最高概率项");
  }
  return choice;
}

// Only probabilities count here, not the judge's own choice: with label_0 at 0.45 and "no_match"
// at 0.50, label_0 is still kept. For three labels at 0.45, 0.03 and 0.50 the result is {2, 0}.
std::vector<std::size_t> select_qiv_labels(const std::vector<double>& probabilities,
                                           std::size_t n) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n && i < probabilities.size(); ++i) {
    if (probabilities[i] >= kKeepProbability) kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return probabilities[a] > probabilities[b];
  });
  if (kept.size() > kMaxKeptLabels) kept.resize(kMaxKeptLabels);
  return kept;
}

// `choice` must come from validation against these same labels, because it is indexed by label
// position. When it is null, probability and selected stay absent.
std::vector<QivCandidate> qiv_candidates(const std::vector<JudgedLabel>& labels,
                                         const QivChoice* choice,
                                         const std::vector<std::size_t>& kept) {
  std::vector<QivCandidate> out;
  out.reserve(labels.size() + 1);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    QivCandidate c{label_key(i), labels[i].name, labels[i].description, std::nullopt, std::nullopt};
    if (choice != nullptr) {
      c.probability = choice->probabilities[i];
      c.selected = std::find(kept.begin(), kept.end(), i) != kept.end();
    }
    out.push_back(std::move(c));
  }
  QivCandidate none{std::string(kNoMatchKey), std::string(kNoMatchName),
                    std::string(kNoMatchDescription), std::nullopt, std::nullopt};
  if (choice != nullptr) {
    none.probability = choice->probabilities.back();
    none.selected = false;
  }
  out.push_back(std::move(none));
  // "no_match" was added last, so it follows any label it ties with. Without an answer all
  // candidates compare equal at -1 and the list order remains.
  std::stable_sort(out.begin(), out.end(), [](const QivCandidate& a, const QivCandidate& b) {
    return a.probability.value_or(-1.0) > b.probability.value_or(-1.0);
  });
  return out;
}

std::optional<std::uint64_t> read_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  // One sign is dropped, so "+5" reads as 5, while "+" alone becomes empty and "++5" fails at the
  // digit test.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is accepted, and
    // the same number ending in 6 is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

// Attempts 1 and 2 may be followed by another, attempt 3 may not. A true result also guarantees
// that `retry_after` holds a value from 1 to 120, which the posting loop relies on.
bool qiv_retry_allowed(long status, const ojson& body, std::optional<std::uint64_t> retry_after,
                       int attempt) {
  if (status != 429 || attempt >= 3) return false;
  const bool retryable = body.is_object() && body.contains("error") && body["error"].is_object() &&
                         body["error"].contains("retryable") && body["error"]["retryable"] == true;
  if (!retryable) return false;
  return retry_after && *retry_after >= 1 && *retry_after <= 120;
}

std::string qiv_failure_text(const ojson& body, long status) {
  const std::string fixed =
      "云端分类请求失败（HTTP " + std::to_string(status) + "），此图未写入标签";
  // An "/error/message" of another type gives the fixed text at once; the top-level "message" is
  // not consulted then.
  if (body.is_object() && body.contains("error") && body["error"].is_object() &&
      body["error"].contains("message")) {
    const ojson& message = body["error"]["message"];
    return message.is_string() ? message.get<std::string>() : fixed;
  }
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    return body["message"].get<std::string>();
  }
  return fixed;
}

}  // namespace qv::core::labels::cloud
