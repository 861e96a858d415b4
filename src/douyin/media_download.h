// The download of one Douyin playback address into a file without becoming a way to reach other
// servers: every address (redirects included) must pass the media address rules, its host must
// resolve only to public addresses, and the connection is pinned to the checked address; no
// proxy is used (a proxy would connect wherever it likes). At most 6 requests, 200 MiB and 120 s.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/replication/douyin_links.h"
#include "support/app_error.h"

namespace qv::douyin {

struct MediaDownloadSeams {
  // The addresses of a host (port 443); an error is "无法解析抖音媒体地址".
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // The cookie text of the acquisition web view for an address; an error is passed on.
  std::function<Result<std::string>(const std::string& url)> cookies;
  // Whether an address may be connected to; the public-address rule unless a test says else.
  std::function<bool(const std::string& address)> is_allowed = [](const std::string& a) {
    return core::replication::is_public_ip(a);
  };
  // The port connected to on the checked address (443; a test's loopback fake differs).
  int connect_port = 443;
  // A PEM file trusted besides the system store (tests).
  std::filesystem::path extra_ca_file;
  std::chrono::milliseconds limit{120'000};
};

// The resolver of the system (getaddrinfo), every address of the host.
Result<std::vector<std::string>> resolve_host_addresses(const std::string& host);

// `download_douyin_candidate`: the whole body in `target`, or the failure; the caller removes the
// file after a failure.
Result<void> download_douyin_candidate(const std::string& candidate,
                                       const std::filesystem::path& target,
                                       const std::string& referer, const std::string& user_agent,
                                       const core::replication::DouyinHosts& hosts,
                                       const MediaDownloadSeams& seams);

}  // namespace qv::douyin
