// The detail-response watch: which addresses count as the item detail interface, the bound of 20
// tracked requests, which finished ones reach the channel, and the attachment's report.
#include "browsing/douyin_acquisition/network_relay.h"

#include <gtest/gtest.h>

#include "fakes/web_views/scripted_web_views.h"

namespace qv::browsing::douyin_acquisition {
namespace {

const core::replication::DouyinHosts& relay_hosts() {
  // The tests use the built-in host list, so the addresses below are accepted or refused by what
  // that list holds.
  return core::replication::builtin_douyin_hosts();
}

// Builds only the part of a response event that these tests feed in: the request id and, nested
// under "response", the address.
nlohmann::json received(const std::string& id, const std::string& url) {
  return {{"requestId", id}, {"response", {{"url", url}}}};
}

TEST(DouyinNetworkRelay, DetailAddresses) {
  // An address counts only with https, one of the exact www hosts and the exact path, final slash
  // included: one slash fewer or one more is refused. A port or a query changes nothing, and text
  // that is no address gives false.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.douyin.com/aweme/v1/web/aweme/detail/", true},
      {"https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=1&a_bogus=x", true},
      {"https://www.iesdouyin.com:8443/aweme/v1/web/aweme/detail/", true},
      {"http://www.douyin.com/aweme/v1/web/aweme/detail/", false},
      {"https://douyin.com/aweme/v1/web/aweme/detail/", false},
      {"https://m.douyin.com/aweme/v1/web/aweme/detail/", false},
      {"https://www.douyin.com/aweme/v1/web/aweme/detail", false},
      {"https://www.douyin.com/aweme/v1/web/aweme/detail//", false},
      {"not an address", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(is_detail_response_url(url, relay_hosts()), expected) << url;
  }
}

TEST(DouyinNetworkRelay, TracksAtMostTwentyAndForwardsFinishedOnesUpToTwoMiB) {
  TrackedDetailRequests tracked;
  DetailChannel channel;
  // Captures the set and the channel by reference, so each call goes on from the state the earlier
  // ones left. The steps below depend on their order.
  auto event = [&](std::string_view name, const nlohmann::json& params) {
    return handle_devtools_network_event(tracked, name, channel, params, relay_hosts());
  };
  const std::string detail = "https://www.douyin.com/aweme/v1/web/aweme/detail/?id=1";
  // Sends ids "0" to "20". The first 20 fill the set, and the 21st is turned away instead of
  // pushing out an older one.
  for (int i = 0; i < 21; ++i)
    event("Network.responseReceived", received(std::to_string(i), detail));
  EXPECT_EQ(tracked.ids.size(), 20u);
  EXPECT_FALSE(tracked.ids.contains("20"));
  event("Network.responseReceived", received("other", "https://www.douyin.com/other"));
  EXPECT_FALSE(tracked.ids.contains("other"));

  // Sizes by encodedDataLength: only a non-negative integer over 2 MiB stops the id.
  const std::pair<nlohmann::json, bool> sizes[] = {
      {2'097'152, true}, {2'097'153, false}, {1.5, true}, {-5, true}, {"big", true},
  };
  // Ids "0" to "4" finish in the order of the table: "0" with exactly 2 MiB is forwarded, "1" with
  // one byte more is not, and "2" to "4" pass because their lengths are not non-negative integers.
  int id = 0;
  for (const auto& [length, forwarded] : sizes) {
    const std::string rid = std::to_string(id++);
    EXPECT_EQ(event("Network.loadingFinished", {{"requestId", rid}, {"encodedDataLength", length}}),
              forwarded)
        << length;
  }
  // A missing length does not stop the id either.
  EXPECT_TRUE(event("Network.loadingFinished", {{"requestId", "5"}}));
  // A failed request forwards nothing and frees its place; a second finish is not forwarded.
  EXPECT_FALSE(event("Network.loadingFailed", {{"requestId", "6"}}));
  EXPECT_FALSE(event("Network.loadingFinished", {{"requestId", "0"}}));
  EXPECT_FALSE(event("Network.loadingFinished", {{"requestId", "6"}}));
  // The id refused above as the 21st now fits, since finished and failed requests have left the
  // set.
  event("Network.responseReceived", received("20", detail));
  EXPECT_TRUE(tracked.ids.contains("20"));
  // Ids come out in the order they finished. "1" was too large, "6" failed, and "20" is tracked
  // but has not finished. Draining also empties the channel, as the next check shows.
  EXPECT_EQ(channel.drain(), (std::vector<std::string>{"0", "2", "3", "4", "5"}));
  EXPECT_TRUE(channel.drain().empty());

  // After the receiver went, ids are dropped.
  channel.close_receiver();
  // The result is still true with the receiver closed: it tells that the request qualified, not
  // that the channel took its id.
  EXPECT_TRUE(event("Network.loadingFinished", {{"requestId", "20"}}));
  EXPECT_TRUE(channel.drain().empty());
}

TEST(DouyinNetworkRelay, AttachmentMutesSubscribesAndReportsFailure) {
  test::ScriptedWebViews views;
  lib::WebWindowRequest window;
  window.view.label = "replication-douyin";
  // The window must be open under this label before the relay can attach to it by name.
  ASSERT_TRUE(views.open_window(window));
  auto channel = std::make_shared<DetailChannel>();
  ASSERT_TRUE(relay_cdp_network_events(views, "replication-douyin", channel, relay_hosts()));
  EXPECT_TRUE(views.view("replication-douyin")->muted);
  EXPECT_EQ(views.view("replication-douyin")->observers.size(), 3u);
  const std::string detail = "https://www.iesdouyin.com/aweme/v1/web/aweme/detail/";
  views.emit_network("replication-douyin", "Network.responseReceived", received("a", detail));
  EXPECT_TRUE(
      views.emit_network("replication-douyin", "Network.loadingFinished", {{"requestId", "a"}}));
  EXPECT_EQ(channel->drain(), std::vector<std::string>{"a"});

  // Each pass makes one step fail on fresh views, so a failure of either muting or observing has
  // to reach the caller as a false result.
  for (const char* step : {"mute", "observe"}) {
    test::ScriptedWebViews failing;
    ASSERT_TRUE(failing.open_window(window));
    failing.failing[step] = "engine said no";
    EXPECT_FALSE(relay_cdp_network_events(failing, "replication-douyin", channel, relay_hosts()))
        << step;
  }
}

}  // namespace
}  // namespace qv::browsing::douyin_acquisition
