// libFuzzer target for the collect protocol: the input is a sequence of frames (a kind byte, a
// two-byte length, the payload) fed to the session with a fake saver, and the same bytes fed to
// the fragment guard. Every frame gets at most one reply, and every reply is valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "collect/ws_server/collect_protocol.h"
#include "collect/ws_server/frame_guard.h"

namespace {

class FakePeer final : public qv::collect::CollectPeer {
 public:
  bool connected = false;
  std::uint8_t salt = 0;
  bool note_text_frame() override { return !std::exchange(connected, true); }
  std::optional<std::string> active_project_id() override {
    if (salt & 1) return std::nullopt;
    return std::string("P\xff", 2);  // not UTF-8: replies must still be JSON
  }
  void emit(std::string_view, const nlohmann::json& payload) override {
    (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void log_info(std::string_view) override {}
  qv::collect::CollectOutcome save_one(const std::string& url, const std::optional<std::string>&,
                                       const std::optional<std::string>&) override {
    if ((url.size() + salt) % 3 == 0) return {std::nullopt, "media: " + url};
    return {qv::collect::CollectSaved{"id", url}, {}};
  }
  qv::collect::CollectOutcome save_blob(const qv::collect::BlobUpload& blob) override {
    if (blob.requested_url.empty()) __builtin_trap();  // refused before the saver
    if (blob.bytes.size() % 2) return {std::nullopt, "media: " + blob.source_url};
    return {qv::collect::CollectSaved{"id", blob.file_name.value_or("")}, {}};
  }
};

void check_reply(const std::optional<std::string>& reply) {
  if (!reply) return;
  const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ok")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::collect::FrameGuard guard;
  guard.feed({data, size});

  FakePeer peer;
  qv::collect::CollectSession session(peer);
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t kind = data[i];
    const size_t len = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    const size_t n = len < size - i ? len : size - i;
    peer.salt = kind;
    if (kind & 0x80) {
      check_reply(session.on_binary({data + i, n}));
    } else {
      check_reply(session.on_text({reinterpret_cast<const char*>(data + i), n}));
    }
    i += n;
  }
  return 0;
}
