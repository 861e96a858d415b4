// libFuzzer target for the check of a Douyin page's result. The input's first line is the
// expected video id, the rest the page's result as JSON text (what the page script hands back).
// Whatever the page says, the check refuses with one of its texts or accepts, and an accepted
// result names the expected id, carries one to six addresses and at least one of them is https
// on 443 on a media domain.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "browsing/douyin_acquisition/result_check.h"

namespace {
namespace rep = qv::core::replication;
using nlohmann::json;

const std::set<std::string>& refusals() {
  static const std::set<std::string> texts = {"未取得目标作品的视频",
                                              "此视频受播放保护，无法获取",
                                              "此链接为图文作品，请选择视频",
                                              "参考视频最多 120 秒，请截取后上传",
                                              "未取得播放地址",
                                              "未取得可用的抖音播放地址"};
  return texts;
}

bool names_expected(const json& result, const std::string& expected) {
  if (!result.is_object()) return false;
  auto id = result.find("videoId");
  return id != result.end() && id->is_string() && id->get_ref<const std::string&>() == expected;
}

bool has_checked_address(const json& result, const rep::DouyinHosts& hosts) {
  auto urls = result.find("urls");
  if (urls == result.end() || !urls->is_array() || urls->empty() || urls->size() > 6) return false;
  for (const json& u : *urls) {
    if (!u.is_string()) continue;
    auto url = rep::validate_douyin_media_url(u.get_ref<const std::string&>(), hosts);
    if (url && rep::is_https_default_port(*url) && url->host &&
        rep::host_matches_domain_list(*url->host, hosts.media_domains)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line = input.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::string expected(input.substr(0, line));
  const json result = json::parse(input.substr(line + 1), nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return 0;

  const auto& hosts = rep::builtin_douyin_hosts();
  const auto refused =
      qv::browsing::douyin_acquisition::check_douyin_inspect_result(result, expected, hosts);
  if (refused) {
    if (!refusals().contains(*refused)) __builtin_trap();
    // Another work's result (or none) is refused as such before anything else.
    if (!names_expected(result, expected) && *refused != "未取得目标作品的视频") __builtin_trap();
    return 0;
  }
  if (!names_expected(result, expected) || !has_checked_address(result, hosts)) __builtin_trap();
  auto blocked = result.find("blocked");
  if (blocked != result.end() && (*blocked == "protected" || *blocked == "image")) __builtin_trap();
  auto duration = result.find("duration");
  if (duration != result.end() && duration->is_number() && !(duration->get<double>() <= 120.0)) {
    __builtin_trap();
  }
  return 0;
}
