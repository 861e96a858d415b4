// The watch on the acquisition view's network: the requests to the platform's item detail
// interface are tracked (at most 20 at once), and the id of each that finished, not over 2 MiB,
// goes into the detail channel, which the acquisition drains to fetch the bodies. WebKitGTK has
// no DevTools protocol: the shell's resource observation reports the same three events.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/replication/douyin_links.h"
#include "lib/web_views.h"

namespace qv::browsing::douyin_acquisition {

// First-in-first-out request ids, many senders, one receiver; a send after the receiver went is
// dropped.
class DetailChannel {
 public:
  void send(std::string id);
  // Everything queued so far, without waiting.
  std::vector<std::string> drain();
  void close_receiver();

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;
  bool receiver_gone_ = false;
};

struct TrackedDetailRequests {
  static constexpr std::size_t kMaxTracked = 20;
  std::mutex mu;
  std::unordered_set<std::string> ids;
};

// An absolute https address on one of the page domains' web hosts whose path is exactly
// "/aweme/v1/web/aweme/detail/"; query and port are not looked at.
bool is_detail_response_url(std::string_view url, const core::replication::DouyinHosts& hosts);

// The handler behind each subscription. True when `id` was sent into the channel (the shell then
// keeps the body for the fetch).
bool handle_devtools_network_event(TrackedDetailRequests& tracked, std::string_view event,
                                   DetailChannel& channel, const nlohmann::json& params,
                                   const core::replication::DouyinHosts& hosts);

// Mutes the view and subscribes the three events in order; false when a step failed (the
// subscriptions already made stay in place).
bool relay_cdp_network_events(lib::WebViews& views, const std::string& label,
                              std::shared_ptr<DetailChannel> channel,
                              const core::replication::DouyinHosts& hosts);

}  // namespace qv::browsing::douyin_acquisition
