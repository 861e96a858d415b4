#include "browsing/douyin_acquisition/result_check.h"

#include <cmath>
#include <string_view>

namespace qv::browsing::douyin_acquisition {

namespace rep = core::replication;
using nlohmann::json;

namespace {

constexpr double kMaxSeconds = 120.0;

const json* field(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> check_douyin_inspect_result(const json& result,
                                                       const std::string& expected_id,
                                                       const rep::DouyinHosts& hosts) {
  const json* id = field(result, "videoId");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != expected_id) {
    return "未取得目标作品的视频";
  }
  const json* blocked = field(result, "blocked");
  if (blocked != nullptr && blocked->is_string()) {
    const std::string& why = blocked->get_ref<const std::string&>();
    if (why == "protected") return "此视频受播放保护，无法获取";
    if (why == "image") return "此链接为图文作品，请选择视频";
  }
  const json* duration = field(result, "duration");
  if (duration != nullptr && duration->is_number()) {
    const double seconds = duration->get<double>();
    if (!std::isfinite(seconds) || seconds > kMaxSeconds)
      return "参考视频最多 120 秒，请截取后上传";
  }
  const json* urls = field(result, "urls");
  if (urls == nullptr || !urls->is_array()) return "未取得播放地址";
  if (urls->empty() || urls->size() > 6) return "未取得可用的抖音播放地址";
  for (const json& u : *urls) {
    if (u.is_string() && rep::validate_douyin_media_url(u.get_ref<const std::string&>(), hosts)) {
      return std::nullopt;
    }
  }
  return "未取得可用的抖音播放地址";
}

}  // namespace qv::browsing::douyin_acquisition
