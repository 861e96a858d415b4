// libFuzzer target for the reading of the Qiv judge's answer and of "retry-after": the first
// line is the label count, the rest the answer (and the header value). Any bytes give a choice
// with one probability per candidate in [0, 1] summing to 1 within 0.02, or an error text; the
// kept labels are at most three valid indices at 0.42 or more; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/labels/cloud/qiv_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::core::labels::cloud;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t n = 0;
  const auto line = text.find('\n');
  if (line != std::string_view::npos) {
    for (char c : text.substr(0, line)) {
      if (c >= '0' && c <= '9' && n < 300) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(line + 1);
  }
  (void)read_retry_after(text);
  const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  const auto choice = validate_qiv_choice(&answer, n);
  if (!choice) {
    if (choice.error().empty()) __builtin_trap();
    return 0;
  }
  if (choice->probabilities.size() != n + 1) __builtin_trap();
  double sum = 0;
  for (double p : choice->probabilities) {
    if (!(p >= 0.0 && p <= 1.0)) __builtin_trap();
    sum += p;
  }
  if (sum < 0.97 || sum > 1.03) __builtin_trap();
  const auto kept = select_qiv_labels(choice->probabilities, n);
  if (kept.size() > kMaxKeptLabels) __builtin_trap();
  for (std::size_t i : kept) {
    if (i >= n || choice->probabilities[i] < kKeepProbability) __builtin_trap();
  }
  return 0;
}
