#include "browsing/douyin_acquisition/network_relay.h"

#include "net/whatwg_url.h"

namespace qv::browsing::douyin_acquisition {

namespace rep = core::replication;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxForwardedBytes = 2'097'152;

std::string text_param(const json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a non-negative integer over 2 MiB stops the id; any other value lets it through.
bool too_large(const json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("encodedDataLength");
  if (it == params.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > kMaxForwardedBytes;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) > kMaxForwardedBytes;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // A float that holds an integer is one ("2097153.0" is not fractional).
    return v >= 0 && v == static_cast<double>(static_cast<std::uint64_t>(v)) &&
           v > static_cast<double>(kMaxForwardedBytes);
  }
  return false;
}

}  // namespace

void DetailChannel::send(std::string id) {
  std::lock_guard lock(mu_);
  if (!receiver_gone_) ids_.push_back(std::move(id));
}

std::vector<std::string> DetailChannel::drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}

void DetailChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  ids_.clear();
}

bool is_detail_response_url(std::string_view url, const rep::DouyinHosts& hosts) {
  auto parsed = net::parse_whatwg_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host) return false;
  bool known = false;
  for (const auto& h : hosts.web_hosts) known = known || *parsed->host == h;
  return known && parsed->pathname() == "/aweme/v1/web/aweme/detail/";
}

bool handle_devtools_network_event(TrackedDetailRequests& tracked, std::string_view event,
                                   DetailChannel& channel, const json& params,
                                   const rep::DouyinHosts& hosts) {
  const std::string id = text_param(params, "requestId");
  std::lock_guard lock(tracked.mu);
  if (event == "Network.responseReceived") {
    const json* response = nullptr;
    if (params.is_object()) {
      auto it = params.find("response");
      if (it != params.end()) response = &*it;
    }
    if (response && response->is_object() &&
        is_detail_response_url(text_param(*response, "url"), hosts) &&
        tracked.ids.size() < TrackedDetailRequests::kMaxTracked) {
      tracked.ids.insert(id);
    }
    return false;
  }
  if (tracked.ids.erase(id) == 0) return false;
  if (event != "Network.loadingFinished" || too_large(params)) return false;
  channel.send(id);
  return true;
}

bool relay_cdp_network_events(lib::WebViews& views, const std::string& label,
                              std::shared_ptr<DetailChannel> channel,
                              const rep::DouyinHosts& hosts) {
  if (!views.set_muted(label, true)) return false;
  auto tracked = std::make_shared<TrackedDetailRequests>();
  for (const char* name :
       {"Network.responseReceived", "Network.loadingFinished", "Network.loadingFailed"}) {
    auto subscribed = views.observe_network(
        label, [tracked, channel, name, hosts](std::string_view event, const json& params) {
          if (event != name) return false;
          return handle_devtools_network_event(*tracked, event, *channel, params, hosts);
        });
    if (!subscribed) return false;
  }
  return true;
}

}  // namespace qv::browsing::douyin_acquisition
