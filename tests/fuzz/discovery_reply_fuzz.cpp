// libFuzzer target for the reading of a cloud discovery answer against a fixed label list: any
// bytes give an outcome whose matched ids are 1 to 4 distinct enabled ids, or one proposal with
// a valid name and a boundary of at most 600 characters, or nothing with "无法判断"; else an
// error text; never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/labels/cloud/discovery_reply.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::core::labels;
  static const std::vector<Label> labels = [] {
    std::vector<Label> l(3);
    l[0].id = "a";
    l[0].name = "海报";
    l[1].id = "b";
    l[1].name = "Poster";
    l[1].enabled = false;
    l[2].id = "c";
    l[2].name = "界面";
    return l;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto outcome = cloud::parse_discovery_reply(text, labels);
  if (!outcome) {
    if (outcome.error().empty()) __builtin_trap();
    return 0;
  }
  if (outcome->evidence.empty() || outcome->proposals.size() > 1) __builtin_trap();
  if (!outcome->label_ids.empty() && !outcome->proposals.empty()) __builtin_trap();
  if (outcome->label_ids.size() > 4) __builtin_trap();
  for (const auto& id : outcome->label_ids) {
    if (id != "a" && id != "c") __builtin_trap();
    if (std::count(outcome->label_ids.begin(), outcome->label_ids.end(), id) != 1) __builtin_trap();
  }
  for (const auto& p : outcome->proposals) {
    if (!normalize_label_name(p.name) || *normalize_label_name(p.name) != p.name) __builtin_trap();
    if (qv::text::scalar_count(p.description) > 600) __builtin_trap();
  }
  return 0;
}
