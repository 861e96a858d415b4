// libFuzzer target for the download-address tests: any text gives an answer without a crash;
// a URL judged safe parses as http(s) with a host, and a public address literal stays public in
// brackets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collect/ws_server/download_url.h"
#include "net/whatwg_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool safe = qv::collect::is_safe_download_url(text);
  if (safe) {
    const auto parsed = qv::net::parse_whatwg_url(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty()) {
      __builtin_trap();
    }
    if (!qv::collect::is_http_url(text)) __builtin_trap();
  }
  if (qv::collect::is_public_ip_literal(text)) {
    const std::string bracketed = text.find(':') != std::string_view::npos
                                      ? "http://[" + std::string(text) + "]/"
                                      : "http://" + std::string(text) + "/";
    if (!qv::collect::is_safe_download_url(bracketed) && text.find('%') == std::string_view::npos) {
      __builtin_trap();
    }
  }
  (void)qv::collect::url_for_log(text);
  return 0;
}
