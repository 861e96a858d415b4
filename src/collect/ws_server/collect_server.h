// The collect WebSocket server: one route "/ws" on the loopback interface, through which the
// browser extension hands pictures over. Each upgraded connection runs the collect protocol in a
// task of its own; the server also starts the extension watchdog.
//
// At most `max_connections` upgraded connections are open at once: a further upgrade is refused
// with 503 and kCollectTooManyConnectionsText. The bytes of messages being received or saved
// count against `max_in_flight_bytes` on all connections together: a message that would pass it
// is read to its end without being kept and answered with the error reply kCollectBusyText.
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

// What the server holds at once, whatever its clients do. One extension uses one connection
// (two while it reconnects, or with a second browser); each may hold a message of up to 64 MiB,
// so the bytes of messages being received or saved are bounded on all connections together: two
// whole messages' worth.
inline constexpr std::size_t kMaxCollectConnections = 8;
inline constexpr std::uint64_t kMaxCollectInFlightBytes = std::uint64_t{128} << 20;
// The body of the 503 that refuses an upgrade over the connection bound.
inline constexpr std::string_view kCollectTooManyConnectionsText =
    "too many collect connections, close one and retry";
// The error reply to a message dropped over the in-flight bound; the connection stays open.
inline constexpr std::string_view kCollectBusyText = "collect server busy, retry later";

struct CollectServerOptions {
  std::uint16_t port = kCollectPort;  // 0: a free one (tests)
  std::size_t max_connections = kMaxCollectConnections;
  std::uint64_t max_in_flight_bytes = kMaxCollectInFlightBytes;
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
