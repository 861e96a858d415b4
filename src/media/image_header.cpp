/*
 * Finds a picture's pixel size from a few header bytes, taken from a file or from memory. Both
 * public overloads copy up to 32 leading bytes and hand them to from_head, which picks the format
 * by signature and reads the size at fixed offsets. JPEG alone goes back to the source, because
 * its frame header can sit far beyond those bytes. File and Memory offer the same read(off, out,
 * len), so one set of templates serves both.
 */
#include "media/image_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/files.h"

namespace qv::media {
namespace {

class File {
 public:
  explicit File(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Exactly `len` bytes at `off`, or false.
  bool read(uint64_t off, uint8_t* out, size_t len) const {
    // A short read counts as failure, so a partly filled buffer is never taken as valid.
    const auto got = files::pread_up_to(fd_, out, len, static_cast<off_t>(off));
    return got && *got == len;
  }

 private:
  int fd_;
};

class Memory {
 public:
  explicit Memory(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool read(uint64_t off, uint8_t* out, size_t len) const {
    // Testing off first keeps the subtraction from wrapping when off lies past the end.
    if (off > bytes_.size() || len > bytes_.size() - off) return false;
    std::memcpy(out, bytes_.data() + off, len);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le24(const uint8_t* p) { return le16(p) | (uint32_t(p[2]) << 16); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

template <class Source>
std::optional<ImageDimensions> jpeg(const Source& f) {
  // Walk the marker segments up to the first start-of-frame.
  uint64_t pos = 2;
  // A fill byte or a segment uses up one pass, so the guard bounds the work on long runs of
  // either.
  for (int guard = 0; guard < 100000; ++guard) {
    uint8_t m[2];
    if (!f.read(pos, m, 2)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    const uint8_t marker = m[1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the scan
    uint8_t len_b[2];
    if (!f.read(pos, len_b, 2)) return std::nullopt;
    const uint32_t len = be16(len_b);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC fall inside the frame range but do not start a frame; C4, for one, carries
    // Huffman tables.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Two length bytes, one precision byte, then height and width of two bytes each make 7.
      if (len < 7) return std::nullopt;
      uint8_t s[5];
      if (!f.read(pos + 2, s, 5)) return std::nullopt;
      return ImageDimensions{be16(s + 3), be16(s + 1)};
    }
    // The length counts its own two bytes, so from pos 4 a length of 16 leads to the next marker
    // at 20.
    pos += len;
  }
  return std::nullopt;
}

template <class Source>
std::optional<ImageDimensions> from_head(const Source& f, const uint8_t* h, size_t n) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return jpeg(f);
  if (n >= 24 && std::memcmp(h, kPng, 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0)
    return ImageDimensions{be32(h + 16), be32(h + 20)};
  if (n >= 10 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0))
    return ImageDimensions{le16(h + 6), le16(h + 8)};
  if (n >= 30 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
      if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return std::nullopt;
      return ImageDimensions{le16(h + 26) & 0x3FFF, le16(h + 28) & 0x3FFF};
    }
    if (std::memcmp(h + 12, "VP8L", 4) == 0) {
      if (h[20] != 0x2F) return std::nullopt;
      // Two 14-bit fields hold width and height minus one: 639 in the low bits and 479 above them
      // mean 640 x 480.
      uint32_t bits = le32(h + 21);
      return ImageDimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (std::memcmp(h + 12, "VP8X", 4) == 0)
      return ImageDimensions{le24(h + 24) + 1, le24(h + 27) + 1};
    return std::nullopt;
  }
  if (n >= 26 && h[0] == 'B' && h[1] == 'M') {
    uint32_t dib = le32(h + 14);
    if (dib == 12) return ImageDimensions{le16(h + 18), le16(h + 20)};
    if (dib < 40) return std::nullopt;
    int32_t w = static_cast<int32_t>(le32(h + 18));
    int32_t ht = static_cast<int32_t>(le32(h + 22));
    // A negative height marks rows stored top-down and is negated below, so -480 gives 480;
    // INT32_MIN has no positive counterpart in 32 bits.
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return std::nullopt;
    return ImageDimensions{static_cast<uint32_t>(w), static_cast<uint32_t>(ht < 0 ? -ht : ht)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageDimensions> read_image_dimensions(const std::filesystem::path& path) {
  File f(path);
  if (!f.ok()) return std::nullopt;
  uint8_t head[32] = {};
  // File reads are all or nothing, so the loop asks for one byte less until one succeeds: a
  // 26-byte file fails from 32 down to 27 and passes at 26.
  size_t n = sizeof head;
  // Short files are fine: each format checks the length it needs.
  while (n > 0 && !f.read(0, head, n)) --n;
  return from_head(f, head, n);
}

std::optional<ImageDimensions> read_image_dimensions(std::span<const uint8_t> bytes) {
  uint8_t head[32] = {};
  const size_t n = std::min(bytes.size(), sizeof head);
  if (n > 0) std::memcpy(head, bytes.data(), n);
  return from_head(Memory(bytes), head, n);
}

}  // namespace qv::media
