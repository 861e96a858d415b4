// The per-fragment limit of the collect socket: watches the client's bytes after the upgrade,
// reads each WebSocket frame header as it passes, and says stop once a frame declares more than
// 16 MiB of payload. The WebSocket layer itself limits whole messages (64 MiB) but not single
// fragments. Pure; kept free of <expected> for the fuzz build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::collect {

inline constexpr std::uint64_t kMaxCollectFrameBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxCollectMessageBytes = std::uint64_t{64} << 20;

class FrameGuard {
 public:
  // Feeds the next bytes of the stream; false once a frame over the limit has been seen (and
  // from then on).
  bool feed(std::span<const std::uint8_t> bytes);
  bool refused() const { return refused_; }

 private:
  enum class Stage { kHead, kExtLen, kMask, kPayload };
  Stage stage_ = Stage::kHead;
  std::uint8_t head_[2] = {};
  int head_have_ = 0;
  int ext_need_ = 0;
  int ext_have_ = 0;
  std::uint64_t length_ = 0;
  int mask_left_ = 0;
  std::uint64_t payload_left_ = 0;
  bool refused_ = false;

  void begin_payload();
};

}  // namespace qv::collect
