/*
 * Checks and normalizes what a new run is started with, without touching a database or the
 * network. The ratio and layout checks pass good values on and refuse the others with a message.
 * The intent check also rewrites the user's own picture names into numbered tokens, and these
 * numbers must agree with the ones the start gives the pictures in its manifest.
 */
#include "core/agent_runs/start_request.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/unicode.h"

namespace qv::core::agent_runs {

// These values have to pass `validate_html_layout_options` as well, because the start runs it on
// them. In "full_page" mode that means slice height and overlap stay unset.
HtmlLayoutOptions default_text_rewrite_options() {
  return HtmlLayoutOptions{.viewport_width = 900,
                           .viewport_height = 700,
                           .device_scale_factor = 1,
                           .capture_mode = "full_page",
                           .slice_height = std::nullopt,
                           .overlap = std::nullopt,
                           .background = "opaque"};
}

Result<std::optional<std::string>> normalize_agent_ratio(const std::optional<std::string>& ratio) {
  static constexpr std::array<std::string_view, 7> kRatios = {"1:1", "3:4",  "4:3", "2:3",
                                                              "3:2", "16:9", "9:16"};
  if (!ratio) return std::optional<std::string>();
  const std::string_view trimmed = text::trim_white_space(*ratio);
  if (trimmed.empty()) return std::optional<std::string>();
  if (std::ranges::find(kRatios, trimmed) == kRatios.end()) {
    return fail(AppError::other("Agent 画面比例无效"));
  }
  return std::optional<std::string>(trimmed);
}

namespace {

struct TokenPair {
  std::string token;
  std::string replacement;
  std::size_t length = 0;  // of the token, in characters
};

// The search resumes after each match in the source text, so a replacement that contains its own
// token ("@a" to "@ab") is not matched again. The token must not be empty, or the loop would not
// advance; the caller's tokens have "@" and at least one character more.
void replace_all(std::string& text, const std::string& token, const std::string& replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + token.size();
  }
  // A match moves `from` past a non-empty token, so zero means there was none and the text can
  // stay as it is.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

Result<std::string> validate_agent_intent(const std::string& prompt,
                                          const std::vector<CloudAgentReferenceRequest>& refs) {
  std::string text(text::trim_white_space(prompt));
  const std::size_t n = text::scalar_count(text);
  // The limit applies to the trimmed text before tokens are replaced; the returned text may be
  // longer or shorter.
  if (n == 0 || n > 4000) return fail(AppError::other("Agent 意图须为 1–4000 个字符"));

  std::vector<TokenPair> pairs;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // A skipped reference still uses up its number: if only the third of three references has a
    // token, that token becomes "@图3".
    if (!refs[i].prompt_token) continue;
    std::string_view name = text::trim_white_space(*refs[i].prompt_token);
    while (name.starts_with('@')) name.remove_prefix(1);
    if (name.empty()) continue;
    std::string token = "@" + std::string(name);
    const std::size_t length = text::scalar_count(token);
    pairs.push_back({std::move(token), "@图" + std::to_string(i + 1), length});
  }
  // Longer tokens first, so "@cats" is not eaten by "@cat"; equal lengths keep list order.
  std::ranges::stable_sort(pairs, std::greater<>{}, &TokenPair::length);
  for (const auto& p : pairs) replace_all(text, p.token, p.replacement);
  return text;
}

Result<HtmlLayoutOptions> validate_html_layout_options(HtmlLayoutOptions o) {
  const bool viewport_ok = o.viewport_width >= 320 && o.viewport_width <= 2400 &&
                           o.viewport_height >= 240 && o.viewport_height <= 4000 &&
                           (o.device_scale_factor == 1 || o.device_scale_factor == 2) &&
                           (o.background == "transparent" || o.background == "opaque");
  if (!viewport_ok) return fail(AppError::other("HTML 排版视口或背景参数无效"));
  if (o.capture_mode == "full_page_and_slices") {
    if (!o.slice_height) return fail(AppError::other("切片模式必须设置切片高度"));
    const std::uint32_t slice = *o.slice_height;
    // An absent overlap counts as 0 for this check only and stays unset in the returned options. A
    // slice of 200 with overlap 200 fails because the overlap must be smaller than the slice; a
    // slice of 4000 with overlap 201 fails on the fixed cap.
    const std::uint32_t overlap = o.overlap.value_or(0);
    if (slice < 200 || slice > 4000 || overlap >= slice || overlap > 200) {
      return fail(AppError::other("HTML 排版切片参数无效"));
    }
  } else if (o.capture_mode == "full_page" || o.capture_mode == "viewport") {
    // Presence is tested, not value, so an explicit overlap of 0 is refused here too.
    if (o.slice_height || o.overlap) return fail(AppError::other("非切片模式不能设置切片参数"));
  } else {
    return fail(AppError::other("HTML 排版截图模式无效"));
  }
  return o;
}

}  // namespace qv::core::agent_runs
