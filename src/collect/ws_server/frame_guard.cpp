/*
 * Walks a WebSocket byte stream with a state machine kept in the members, so a header or payload
 * may be split across feed calls at any point. Payload bytes are counted, not stored, and the end
 * of one payload leads to the next head.
 */
#include "collect/ws_server/frame_guard.h"

#include <algorithm>

namespace qv::collect {

void FrameGuard::begin_payload() {
  if (length_ > kMaxCollectFrameBytes) {
    refused_ = true;
    return;
  }
  payload_left_ = length_;
  head_have_ = 0;
  // An empty frame has no payload to wait for, so the next byte is already a new head.
  stage_ = payload_left_ == 0 ? Stage::kHead : Stage::kPayload;
}

bool FrameGuard::feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (!refused_ && i < bytes.size()) {
    switch (stage_) {
      case Stage::kHead:
        head_[head_have_++] = bytes[i++];
        if (head_have_ < 2) break;
        length_ = head_[1] & 0x7F;
        // A 7-bit length of 126 announces two further length bytes and 127 announces eight;
        // smaller values are the length itself.
        ext_need_ = length_ == 126 ? 2 : length_ == 127 ? 8 : 0;
        ext_have_ = 0;
        mask_left_ = (head_[1] & 0x80) != 0 ? 4 : 0;
        if (ext_need_ > 0) {
          length_ = 0;
          stage_ = Stage::kExtLen;
        } else if (mask_left_ > 0) {
          stage_ = Stage::kMask;
        } else {
          begin_payload();
        }
        break;
      case Stage::kExtLen:
        // Most significant byte first: 0x01 then 0x00 gives 1, then 256.
        length_ = (length_ << 8) | bytes[i++];
        if (++ext_have_ < ext_need_) break;
        // A length over the limit is refused before its mask and payload arrive.
        if (length_ > kMaxCollectFrameBytes) {
          refused_ = true;
          break;
        }
        if (mask_left_ > 0) {
          stage_ = Stage::kMask;
        } else {
          begin_payload();
        }
        break;
      case Stage::kMask:
        ++i;
        if (--mask_left_ == 0) begin_payload();
        break;
      case Stage::kPayload: {
        // With 5 payload bytes left and 8 in hand, this takes 5 and leaves 3 for the next head.
        const std::uint64_t take = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
        i += static_cast<std::size_t>(take);
        payload_left_ -= take;
        if (payload_left_ == 0) {
          head_have_ = 0;
          stage_ = Stage::kHead;
        }
        break;
      }
    }
  }
  return !refused_;
}

}  // namespace qv::collect
