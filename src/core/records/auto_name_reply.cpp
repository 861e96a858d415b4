/*
 * Turns between prompts, model answers and short asset names by plain string work on views,
 * copying only for the result. On the way out, a configured prompt is settled into an instruction,
 * or a source text is put behind the text naming prompt. On the way back, an answer is split at
 * its first line break, and the first line goes through an ordered series of cuts that leaves a
 * bare name. Nothing is shared between calls except constant tables.
 */
#include "core/records/auto_name_reply.h"

#include <array>

#include "support/unicode.h"

namespace qv::core::records {

// These sizes are bytes, not characters: the default prompt has 63 characters of 3 bytes each, so
// 189. An edit to a prompt has to change its number too, or the build stops.
static_assert(kDefaultNamingPrompt.size() == 189);
static_assert(kCategoryNamingPrompt.size() == 301);
static_assert(kTextNamingPrompt.size() == 234);

namespace {

// Compared byte for byte: a label in other letter case stays part of the name.
constexpr std::array<std::string_view, 7> kLabels = {"命名：", "名称：", "名字：", "标题：",
                                                     "Name:",  "Name：", "name:"};
constexpr std::array<std::string_view, 14> kWrappers = {"\"", "'", "「", "」", "『", "』", "《",
                                                        "》", "`", "*",  "#",  "-",  "•",  "·"};
constexpr std::array<std::string_view, 9> kClosing = {"。", ".",  "！", "!", "？",
                                                      "?",  "，", ",",  "、"};
constexpr std::string_view kCategoryOpen = "[[CAT:";
constexpr std::string_view kCategoryClose = "]]";
constexpr std::string_view kVocabPlaceholder = "{vocab}";

// Every set member is whole UTF-8 whose first byte is never a continuation byte, so a byte
// match at either end is a match of whole characters.
template <std::size_t N>
bool cut_front(std::string_view& s, const std::array<std::string_view, N>& set) {
  // Cuts at most one mark per call, so callers loop until it returns false; "**夜雨" takes two
  // successful calls.
  for (auto m : set) {
    if (s.starts_with(m)) {
      s.remove_prefix(m.size());
      return true;
    }
  }
  return false;
}

template <std::size_t N>
bool cut_back(std::string_view& s, const std::array<std::string_view, N>& set) {
  for (auto m : set) {
    if (s.ends_with(m)) {
      s.remove_suffix(m.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> parse_auto_name_reply(std::string_view line) {
  std::string_view s = text::trim_white_space(line);
  // Only one label is taken off: "名称：标题：夜雨" becomes "标题：夜雨".
  for (auto label : kLabels) {
    if (s.starts_with(label)) {
      s.remove_prefix(label.size());
      break;
    }
  }
  s = text::trim_white_space(s);
  // Wrappers go before closing punctuation, so "「夜雨。」" first loses its brackets and then the "。"
  // they had shielded.
  while (cut_front(s, kWrappers)) {
  }
  while (cut_back(s, kWrappers)) {
  }
  while (cut_back(s, kClosing)) {
  }
  // The trim comes after the cut because the cut can end on a space: "Red Fox In Snow" is cut to
  // "Red Fox " and ends as "Red Fox".
  s = text::trim_white_space(text::truncate_scalars(s, kMaxAutoNameChars));
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

AutoNameReply split_auto_name_reply(std::string_view text) {
  const std::string_view s = text::trim_white_space(text);
  const auto nl = s.find('\n');
  if (nl == std::string_view::npos) return {parse_auto_name_reply(s), {}};
  // The two halves are independent: a first line made only of marks gives no name, yet the
  // description is still returned.
  return {parse_auto_name_reply(s.substr(0, nl)),
          std::string(text::trim_white_space(s.substr(nl + 1)))};
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  for (auto piece : text::split_white_space(text)) out += piece;
  return out;
}

std::string cut_category_block(std::string_view answer) {
  std::string out(answer);
  const auto open = out.find(kCategoryOpen);
  if (open != std::string::npos) {
    // The search starts behind the opening mark, so an earlier "]]" is not taken as its end. In
    // "ab[[CAT:x]]" open is 2 and close is 9, so 9 bytes go and "ab" stays.
    const auto close = out.find(kCategoryClose, open + kCategoryOpen.size());
    if (close != std::string::npos) out.erase(open, close + kCategoryClose.size() - open);
  }
  return std::string(text::trim_white_space(out));
}

std::string resolve_naming_instruction(std::string_view configured) {
  std::string_view prompt = text::trim_white_space(configured);
  if (prompt.empty()) prompt = kDefaultNamingPrompt;
  if (strip_whitespace(prompt) == strip_whitespace(kCategoryNamingPrompt)) {
    return std::string(kDefaultNamingPrompt);
  }
  std::string out;
  for (std::size_t at = 0;;) {
    const auto hit = prompt.find(kVocabPlaceholder, at);
    // On the last round hit is npos, and substr clamps the oversized length to the rest of the
    // prompt.
    out += prompt.substr(at, hit - at);
    if (hit == std::string_view::npos) break;
    at = hit + kVocabPlaceholder.size();
  }
  return out;
}

std::string text_naming_message(std::string_view source) {
  std::string out(kTextNamingPrompt);
  out += "\n\n";
  // Trimming first keeps leading white space from using up the character limit.
  out += text::truncate_scalars(text::trim_white_space(source), kMaxNamingTextChars);
  return out;
}

}  // namespace qv::core::records
