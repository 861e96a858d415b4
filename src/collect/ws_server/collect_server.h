// The collect WebSocket server: one route "/ws" on the loopback interface, through which the
// browser extension hands pictures over. Each upgraded connection runs the collect protocol in a
// task of its own; the server also starts the extension watchdog.
//
// The upgrade is refused (403) when an Origin header is present and is not a browser
// extension's (chrome-extension://, moz-extension://), so that a web page the user visits cannot
// drive the socket, and when the Host is not 127.0.0.1 or localhost with the bound port (DNS
// rebinding). A client without Origin (a local process) is accepted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collect/ws_server/collect_state.h"
#include "support/runtime.h"

namespace qv::collect {

inline constexpr std::uint16_t kCollectPort = 39871;

struct CollectServerOptions {
  std::uint16_t port = kCollectPort;  // 0: a free one (tests)
  // Told the bound port once the listener is up, or nothing when the start failed.
  std::function<void(std::optional<std::uint16_t>)> on_started;
};

// Serves until the runtime stops; returns only when it cannot start, after logging
// "collect ws server stopped: <reason>". A state without a download client gets the default
// one. The watchdog is started once the client exists, before the bind.
boost::asio::awaitable<void> start_collect_ws_server(Runtime& runtime, CollectState state,
                                                     CollectServerOptions options = {});

// Every 5 s (the first tick at once, missed ticks back to back) declares the extension gone
// after more than 30 s without a text frame, emitting "collect://extension-disconnected" once
// per transition. Never returns.
boost::asio::awaitable<void> watch_extension_connection(std::shared_ptr<CollectHost> host,
                                                        std::shared_ptr<ExtensionStatus> status,
                                                        std::function<MonotonicTime()> now);

// Whether an upgrade request with these headers may open the socket bound to `port`.
bool collect_origin_allowed(std::optional<std::string_view> origin);
bool collect_host_allowed(std::string_view host, std::uint16_t port);

}  // namespace qv::collect
