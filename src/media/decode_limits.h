// The decode allowance for pictures from outside: checked from the header, before any pixel
// is decoded, so a decompression bomb cannot exhaust memory while real 100-megapixel photos
// still import.
#pragma once

#include <cstdint>

namespace qv::media {

inline constexpr uint32_t kMaxDecodeSide = 32768;
inline constexpr uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

inline bool within_decode_allowance(uint64_t width, uint64_t height, uint64_t bands,
                                    uint64_t bytes_per_sample) {
  return width <= kMaxDecodeSide && height <= kMaxDecodeSide &&
         width * height * bands * bytes_per_sample <= kMaxDecodedBytes;
}

}  // namespace qv::media
