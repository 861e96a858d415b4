/*
 * Judges input that comes from outside the program: page addresses, the panel rectangle and drag
 * notices. An address is trimmed, parsed, then tested for scheme, host and credentials. Panel
 * addresses, capture addresses and the two addresses of a start notice share that path, so a
 * change to it reaches them all. Notice parsing narrows from size to address, query, JSON and
 * fields, and gives up at the first mismatch. No state is kept between calls.
 */
#include "browsing/source_browser/source_checks.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/url_text.h"

namespace qv::browsing::source_browser {

namespace {

// Unicode White_Space, decoded from UTF-8 at `i`; the length of the sequence or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // With fewer than three bytes left no longer sequence fits, and reading b(i + 2) below would run
  // past the end.
  if (i + 2 >= s.size()) return 0;
  // Computed before the lead and continuation bytes are tested, but used only after those tests
  // pass. The bytes E3 80 80 give 0x3000, the ideographic space.
  const unsigned cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  if ((c & 0xF0) != 0xE0 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000) {
    return 3;
  }
  return 0;
}

// The length of the White_Space sequence that ends at `end` (exclusive), 0 when none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // The decoded length must equal `len`, so a match ends exactly at `end`. For a trailing E3 80
  // 80, lengths 1 and 2 start on a continuation byte and give 0; length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s, end - len) == len) return len;
  }
  return 0;
}

// The result points into `s` and lives no longer than its bytes. For all-white text `start`
// reaches the end, the second loop does not run and the view is empty.
std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    const std::size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool is_drag_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An optional string member: absent or null is none; another type fails.
bool read_optional_string(const nlohmann::json& obj, const char* key,
                          std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The size is tested before parsing and on the untrimmed text, so surrounding white space counts;
// exactly 8,192 bytes still passes.
bool start_address_ok(const std::optional<std::string>& url) {
  return url && url->size() <= kMaxNoticeUrlBytes && classify_source_url(*url).url.has_value();
}

}  // namespace

bool is_allowed_source_url(const net::WhatwgUrl& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.host && !url.host->empty() &&
         url.username.empty() && url.password.empty();
}

SourceUrlCheck classify_source_url(std::string_view text) {
  auto parsed = net::parse_whatwg_url(trim_white_space(text));
  if (!parsed) return {std::nullopt, kSourceUrlInvalid};
  if (!is_allowed_source_url(*parsed)) return {std::nullopt, kSourceUrlRefused};
  return {std::move(parsed), {}};
}

SourceUrlCheck check_capture_url(std::string_view text) {
  auto check = classify_source_url(text);
  // Tested second, so a text that is both too long and refused reports the refusal.
  if (check.url && text.size() > kMaxCaptureUrlBytes) return {std::nullopt, kCaptureUrlTooLong};
  return check;
}

bool source_bounds_valid(const SourceBrowserBounds& b) {
  // Needed for infinity: x and y have no upper limit below, so an infinite x would pass the range
  // test.
  for (double v : {b.x, b.y, b.width, b.height}) {
    if (!std::isfinite(v)) return false;
  }
  return b.x >= 0 && b.y >= 0 && b.width >= 240 && b.width <= 10'000 && b.height >= 180 &&
         b.height <= 10'000;
}

std::optional<ParsedDragNotice> parse_drag_notice_address(std::string_view address,
                                                          std::string_view token) {
  if (address.size() > kMaxNoticeBytes) return std::nullopt;
  const auto url = net::parse_whatwg_url(address);
  // The host carries the token and must match it exactly, letter case included, which ties a
  // notice to one creation of the view.
  if (!url || url->scheme != kNoticeScheme || !url->host || *url->host != token) {
    return std::nullopt;
  }
  const std::string path = url->pathname();
  ParsedDragNotice out;
  if (path == "/start") {
    out.start = true;
  } else if (path != "/end") {
    return std::nullopt;
  }
  if (!url->query) return std::nullopt;
  const auto data = text::first_form_value(*url->query, "data");
  if (!data) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which the object test below also
  // rejects.
  const auto json = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  for (const auto& [key, value] : json.items()) {
    // One unknown key refuses the whole notice, so a new field must be added here before the page
    // script sends it.
    if (key != "id" && key != "imageUrl" && key != "pageUrl") return std::nullopt;
  }
  const auto id = json.find("id");
  if (id == json.end() || !id->is_string()) return std::nullopt;
  out.notice.id = id->get<std::string>();
  if (!read_optional_string(json, "imageUrl", out.notice.image_url) ||
      !read_optional_string(json, "pageUrl", out.notice.page_url)) {
    return std::nullopt;
  }
  if (!is_drag_id(out.notice.id)) return std::nullopt;
  // Only a start notice needs both addresses; an end notice may omit them.
  if (out.start &&
      !(start_address_ok(out.notice.image_url) && start_address_ok(out.notice.page_url))) {
    return std::nullopt;
  }
  return out;
}

nlohmann::ordered_json drag_event_payload(const ParsedDragNotice& notice) {
  nlohmann::ordered_json payload;
  payload["phase"] = notice.start ? "start" : "end";
  payload["id"] = notice.notice.id;
  // A missing address is sent as null, so the key is present in both phases.
  payload["imageUrl"] = notice.notice.image_url ? nlohmann::ordered_json(*notice.notice.image_url)
                                                : nlohmann::ordered_json(nullptr);
  return payload;
}

}  // namespace qv::browsing::source_browser
