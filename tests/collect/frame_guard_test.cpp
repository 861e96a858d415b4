/*
 * Builds a byte stream of WebSocket frames and pushes it through FrameGuard in pieces of 1, 3 and
 * 4096 bytes, so that headers are split differently and the size limit has to hold for each split.
 */
#include "collect/ws_server/frame_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::collect {
namespace {

// A masked client frame header declaring `len` payload bytes.
std::vector<std::uint8_t> header(std::uint64_t len, bool fin = true) {
  std::vector<std::uint8_t> h{static_cast<std::uint8_t>((fin ? 0x80 : 0) | 0x2)};
  // Lengths below 126 sit in the second byte, those below 65536 follow a 126 in two bytes, high
  // byte first, and larger ones follow a 127 in eight. A length of 300 gives 0xFE, 0x01, 0x2C.
  if (len < 126) {
    h.push_back(static_cast<std::uint8_t>(0x80 | len));
  } else if (len < 65536) {
    h.push_back(0x80 | 126);
    h.push_back(static_cast<std::uint8_t>(len >> 8));
    h.push_back(static_cast<std::uint8_t>(len));
  } else {
    h.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) h.push_back(0x11);
  return h;
}

TEST(FrameGuard, RefusesAFragmentOverSixteenMiBWhereverTheBytesSplit) {
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    FrameGuard g;
    // Two small frames, one of exactly 16 MiB, then one a byte larger.
    std::vector<std::uint8_t> stream;
    for (std::uint64_t len : {std::uint64_t{5}, std::uint64_t{300}}) {
      auto h = header(len, false);
      stream.insert(stream.end(), h.begin(), h.end());
      stream.insert(stream.end(), len, 0xAB);
    }
    auto h = header(kMaxCollectFrameBytes);
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), kMaxCollectFrameBytes, 0xCD);
    const std::size_t ok_end = stream.size();
    h = header(kMaxCollectFrameBytes + 1);
    stream.insert(stream.end(), h.begin(), h.end());
    bool ok = true;
    std::size_t refused_at = 0;
    for (std::size_t i = 0; i < stream.size() && ok; i += step) {
      const std::size_t n = std::min(step, stream.size() - i);
      ok = g.feed({stream.data() + i, n});
      if (!ok) refused_at = i + n;
    }
    EXPECT_FALSE(ok) << step;
    // refused_at is the end of the refusing piece, so a value up to ok_end would mean that one of
    // the three permitted frames was rejected.
    EXPECT_GT(refused_at, ok_end) << step;
    EXPECT_TRUE(g.refused());
  }
}

}  // namespace
}  // namespace qv::collect
