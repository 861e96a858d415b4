// The collect protocol on one connection: the extension's JSON text frames (ping, save,
// save_batch, save_blob) and the binary frame that completes a save_blob, each answered with at
// most one JSON text frame. The session is synchronous and knows nothing of sockets: the
// connection loop feeds it one whole message at a time and sends what it returns; the work and
// the outside world (saving, events, the active project, the liveness record) are the peer's.
// Kept free of <expected> so the fuzz build can drive it with a fake peer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/events.h"

namespace qv::collect {

inline constexpr std::size_t kMaxCollectTextBytes = 65'536;
inline constexpr std::size_t kMaxCollectBlobBytes = 52'428'800;
inline constexpr std::size_t kMaxCollectBatchItems = 100;

inline constexpr std::string_view kExtensionConnectedEvent = core::events::kExtensionConnected;
inline constexpr std::string_view kExtensionDisconnectedEvent =
    core::events::kExtensionDisconnected;
inline constexpr std::string_view kLibraryAssetsChangedEvent = core::events::kAssetsChanged;

// A saved picture as the replies name it.
struct CollectSaved {
  std::string asset_id;
  std::string name;
};

// The outcome of one save: the saved asset, or the error's text (format_app_error).
struct CollectOutcome {
  std::optional<CollectSaved> saved;
  std::string error;
};

// The second half of a save_blob, as the connection loop hands it to the peer.
struct BlobUpload {
  std::string requested_url;  // never empty
  std::string effective_url;
  std::string source_url;  // the page address when non-empty, else the effective one
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::optional<std::string> project_id;  // active when the metadata arrived
  std::span<const std::uint8_t> bytes;
};

class CollectPeer {
 public:
  virtual ~CollectPeer() = default;
  // A text frame arrived: refresh the liveness record; true when it turned to connected.
  virtual bool note_text_frame() = 0;
  virtual std::optional<std::string> active_project_id() = 0;
  // Sends a UI event to all windows; a null payload is none. Failures are the peer's to drop.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void log_info(std::string_view line) = 0;
  // Downloads, stores and links one address (logging, naming included).
  virtual CollectOutcome save_one(const std::string& url,
                                  const std::optional<std::string>& source_url,
                                  const std::optional<std::string>& project_id) = 0;
  // Resolves the target, imports the bytes, links, logs and names them.
  virtual CollectOutcome save_blob(const BlobUpload& blob) = 0;
};

class CollectSession {
 public:
  explicit CollectSession(CollectPeer& peer) : peer_(peer) {}

  // One whole text message (valid UTF-8); the reply to send, if any.
  std::optional<std::string> on_text(std::string_view text);
  // One whole binary message; the reply to send, if any.
  std::optional<std::string> on_binary(std::span<const std::uint8_t> bytes);

  // A whole message the server dropped unread (too many bytes in flight on all connections):
  // the error reply to send. A binary one also ends a pending save_blob, as an oversized one
  // does; a text one leaves it pending.
  std::string on_dropped(bool binary, std::string_view error);

  bool blob_pending() const { return pending_.has_value(); }

 private:
  struct PendingBlob {
    nlohmann::json meta;
    std::optional<std::string> project_id;
  };
  std::string save(const nlohmann::json& msg, const std::optional<std::string>& project_id);
  std::string save_batch(const nlohmann::json& msg, const std::optional<std::string>& project_id);

  CollectPeer& peer_;
  std::optional<PendingBlob> pending_;
};

// {"asset_id":..,"name":..,"ok":true}
nlohmann::json collect_ok_json(const CollectSaved& saved);
// A built reply as sent: compact, keys in ascending byte order, invalid UTF-8 replaced.
std::string collect_reply_text(const nlohmann::json& reply);
// {"error":..,"ok":false}
std::string collect_error_reply(std::string_view error);

}  // namespace qv::collect
