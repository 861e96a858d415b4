// What the collect server shares between its connections: the library, the download client,
// the extension's liveness record, the project open in the UI, and the running application's
// events and automatic naming (reached through CollectHost, which setup wires).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/ws_server/extension_status.h"
#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::collect {

class CollectHost {
 public:
  virtual ~CollectHost() = default;
  // To every window; a null payload is none. Failures are dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void schedule_auto_name(const core::assets::Asset& asset) = 0;
};

// The numeric addresses (IPv4 dotted, IPv6 without brackets) a host name resolves to.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The client that fetches collected addresses. Every name is resolved here and the request
// connects only to the addresses that passed the check (no second lookup by libcurl); redirects
// are followed by hand, each target tested the same way.
struct CollectDownloadClient {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole request, its redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // getaddrinfo unless replaced.
  HostResolver resolve;
  // Tests only: the loopback "HOST:PORT" that a checked address and port is really reached at;
  // nothing in the program sets it.
  std::function<std::optional<std::string>(const std::string& address, std::uint16_t port)>
      test_connect_to;
  // Whether requests for this URL go through a system proxy (then the proxy resolves the name
  // and only the text test stands); the standard proxy variables unless replaced.
  std::function<bool(std::string_view url)> uses_proxy;
};

// The client with the product's limits, resolver and proxy rule.
CollectDownloadClient default_collect_download_client();

struct CollectState {
  std::shared_ptr<CollectHost> host;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  // The data-folder state; none for a bare library.
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  db::SharedDatabase db;
  std::shared_ptr<const CollectDownloadClient> client;
  std::shared_ptr<ExtensionStatus> extension;
  std::shared_ptr<core::projects::ActiveProjectState> active_project;
  // The monotonic clock of the liveness record.
  std::function<MonotonicTime()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace qv::collect
