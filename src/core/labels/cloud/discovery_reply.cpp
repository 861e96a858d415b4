/*
 * Turns the cloud's free-form reply into a checked `DiscoveryOutcome`, or into an error text for
 * the user. The text loses its Markdown fence, is parsed as JSON and is dispatched on "status" to
 * the rules for matched labels or for one new label. Validation is all or nothing: the first
 * broken rule rejects the reply, so callers never get a partial outcome. "undetermined" is a
 * success with neither labels nor proposals.
 */
#include "core/labels/cloud/discovery_reply.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "support/unicode.h"

namespace qv::core::labels::cloud {

namespace {

constexpr std::string_view kInvalidReply = "Cloud 分类未返回有效的已有匹配、新类别或无法判断 JSON";
constexpr std::string_view kUndetermined = "无法判断";
constexpr std::string_view kFence = "```";
constexpr std::size_t kMaxBoundaryScalars = 600;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns a view into `text`, which must outlive it. "```json {} ```" becomes "{}". Without a
// closing fence the trimmed text comes back with its opening fence still on, and the JSON parse
// then rejects it.
std::string_view strip_fences(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  std::string_view rest;
  // Tested before the bare fence, which is a prefix of it; otherwise "json" would be left in front
  // of the object.
  if (trimmed.size() > 6 && trimmed.starts_with("```json")) {
    rest = trimmed.substr(7);
  } else if (trimmed.starts_with(kFence)) {
    rest = trimmed.substr(3);
  } else {
    return trimmed;
  }
  rest = text::trim_white_space(rest);
  if (rest.size() >= 3 && rest.ends_with(kFence)) {
    return text::trim_white_space(rest.substr(0, rest.size() - 3));
  }
  return trimmed;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `std::tolower` is undefined for negative values, which the bytes of Chinese names have where
    // char is signed.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Null when the key is absent or holds another type, so one test covers both. The pointer goes
// into `object` and lives no longer than it.
const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::expected<DiscoveryOutcome, std::string> matched(const nlohmann::json& reply,
                                                     const std::vector<Label>& labels) {
  auto ids = reply.find("label_ids");
  if (ids == reply.end() || !ids->is_array()) return std::unexpected(std::string(kInvalidReply));
  for (const auto& id : *ids) {
    if (!id.is_string()) return std::unexpected(std::string(kInvalidReply));
  }
  // Counts the entries before repeats are dropped: ["a","a","b"] passes with 3 and yields a and b,
  // but five copies of one id fail.
  if (ids->empty() || ids->size() > 4) {
    return std::unexpected(std::string("Cloud 已有标签匹配数量须为 1–4 个"));
  }
  DiscoveryOutcome out;
  for (const auto& value : *ids) {
    const auto id = value.get<std::string>();
    // The cloud is shown disabled labels too, so picking one has to be refused here. One such id
    // rejects the whole reply.
    const bool known = std::any_of(labels.begin(), labels.end(),
                                   [&](const Label& l) { return l.enabled && l.id == id; });
    if (!known) return std::unexpected(std::string("Cloud 选择了未知或停用标签，此图未写入结果"));
    if (std::find(out.label_ids.begin(), out.label_ids.end(), id) == out.label_ids.end()) {
      out.label_ids.push_back(id);
    }
  }
  out.evidence = dump(
      nlohmann::json{{"label_ids", out.label_ids}, {"source", "cloud"}, {"status", "matched"}});
  return out;
}

std::expected<DiscoveryOutcome, std::string> new_label(const nlohmann::json& reply,
                                                       const std::vector<Label>& labels) {
  auto label = reply.find("label");
  if (label == reply.end() || !label->is_object()) {
    return std::unexpected(std::string(kInvalidReply));
  }
  const auto* name = string_member(*label, "name");
  const auto* definition = string_member(*label, "definition");
  const auto* exclusion = string_member(*label, "exclusion");
  const auto* reason = string_member(*label, "reason");
  if (!name || !definition || !exclusion || !reason) {
    return std::unexpected(std::string(kInvalidReply));
  }
  auto normalized = normalize_label_name(name->get_ref<const std::string&>());
  if (!normalized) return std::unexpected(format_app_error(normalized.error()));
  // Compared after normalizing, so that a status phrase cannot become a label by being spelled a
  // little differently.
  if (*normalized == kUndetermined || *normalized == "无明显匹配项") {
    return std::unexpected(std::string("Cloud 不能把判断状态创建为标签"));
  }
  // Disabled labels count as well: their names are taken, and "Cat" clashes with "cat".
  for (const Label& l : labels) {
    if (equal_ascii_case(l.name, *normalized)) {
      return std::unexpected(std::string("Cloud 新类别与已有标签同名，应使用已有标签匹配"));
    }
  }
  const auto def = text::trim_white_space(definition->get_ref<const std::string&>());
  const auto exc = text::trim_white_space(exclusion->get_ref<const std::string&>());
  const auto why = text::trim_white_space(reason->get_ref<const std::string&>());
  // The separator takes 4 of the 600 characters, leaving 596 for both parts: 300 and 296 pass, 300
  // and 297 do not. Empty parts need their own test because the joined text is never empty.
  std::string boundary = std::string(def) + "\n排除：" + std::string(exc);
  if (def.empty() || exc.empty() || text::scalar_count(boundary) > kMaxBoundaryScalars) {
    return std::unexpected(
        std::string("Cloud 新标签必须包含可见特征与排除情况，边界定义不得超过 600 字"));
  }
  if (why.empty() || text::scalar_count(why) > kMaxBoundaryScalars) {
    return std::unexpected(std::string("Cloud 新标签缺少有效的已有类别差异说明"));
  }
  DiscoveryOutcome out;
  // Built before the next statement moves `normalized` away; the evidence needs its own copy of
  // the name.
  out.evidence = dump(nlohmann::json{{"name", *normalized},
                                     {"reason", std::string(why)},
                                     {"source", "cloud"},
                                     {"status", "new_label"}});
  out.proposals.push_back(LabelProposal{std::move(*normalized), std::move(boundary)});
  return out;
}

}  // namespace

std::expected<DiscoveryOutcome, std::string> parse_discovery_reply(
    std::string_view text, const std::vector<Label>& labels) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the check below
  // turns into the ordinary error text.
  const nlohmann::json reply = nlohmann::json::parse(strip_fences(text), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return std::unexpected(std::string(kInvalidReply));
  }
  const auto* status = string_member(reply, "status");
  if (status == nullptr) return std::unexpected(std::string(kInvalidReply));
  if (*status == "matched") return matched(reply, labels);
  if (*status == "new_label") return new_label(reply, labels);
  // The judgement can still be written from this outcome, with the phrase as its observation.
  if (*status == "undetermined") return DiscoveryOutcome{{}, {}, std::string(kUndetermined)};
  return std::unexpected(std::string(kInvalidReply));
}

}  // namespace qv::core::labels::cloud
