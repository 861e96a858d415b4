/*
 * Names the picture format of a byte buffer by comparing its leading bytes with fixed signatures.
 * The first match wins, and empty or short input matches nothing because the length is tested
 * before a byte is read. A match speaks for the signature alone; nothing behind it is decoded.
 */
#include "collect/image_sniff.h"

#include <cstring>

namespace qv::collect {
namespace {

// The size test has to come first, or memcmp could read past the end: "WEBP" at offset 8 needs at
// least 12 bytes.
bool has_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

bool has(std::span<const std::uint8_t> b, std::string_view magic) { return has_at(b, 0, magic); }

}  // namespace

std::optional<SniffedFormat> sniff_image_format(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (has(b, "\x89PNG\r\n\x1a\n"sv)) return SniffedFormat::Png;
  if (has(b, "\xFF\xD8\xFF"sv)) return SniffedFormat::Jpeg;
  if (has(b, "GIF89a"sv) || has(b, "GIF87a"sv)) return SniffedFormat::Gif;
  // RIFF is a container that other kinds of data use too, so the tag at offset 8 has to match as
  // well.
  if (has(b, "RIFF"sv) && has_at(b, 8, "WEBP"sv)) return SniffedFormat::WebP;
  // The sv suffix keeps the full length of a literal, so a signature with a zero byte is compared
  // whole instead of ending at the zero.
  if (has(b, "MM\x00\x2A"sv) || has(b, "II\x2A\x00"sv)) return SniffedFormat::Tiff;
  if (has(b, "DDS "sv)) return SniffedFormat::Dds;
  if (has(b, "BM"sv)) return SniffedFormat::Bmp;
  if (has(b, "\x00\x00\x01\x00"sv)) return SniffedFormat::Ico;
  if (has(b, "#?RADIANCE"sv)) return SniffedFormat::Hdr;
  if (has(b, "\x00\x00"sv) && has_at(b, 4, "ftypavif"sv)) return SniffedFormat::Avif;
  if (has(b, "\x76\x2F\x31\x01"sv)) return SniffedFormat::OpenExr;
  if (has(b, "qoif"sv)) return SniffedFormat::Qoi;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return SniffedFormat::Pnm;
  if (has(b, "farbfeld"sv)) return SniffedFormat::Farbfeld;
  return std::nullopt;
}

std::string_view sniffed_format_name(SniffedFormat format) {
  switch (format) {
    case SniffedFormat::Png:
      return "Png";
    case SniffedFormat::Jpeg:
      return "Jpeg";
    case SniffedFormat::Gif:
      return "Gif";
    case SniffedFormat::WebP:
      return "WebP";
    case SniffedFormat::Tiff:
      return "Tiff";
    case SniffedFormat::Dds:
      return "Dds";
    case SniffedFormat::Bmp:
      return "Bmp";
    case SniffedFormat::Ico:
      return "Ico";
    case SniffedFormat::Hdr:
      return "Hdr";
    case SniffedFormat::Avif:
      return "Avif";
    case SniffedFormat::OpenExr:
      return "OpenExr";
    case SniffedFormat::Qoi:
      return "Qoi";
    case SniffedFormat::Pnm:
      return "Pnm";
    case SniffedFormat::Farbfeld:
      return "Farbfeld";
  }
  // Reached only by a value outside the enum.
  return "Unknown";
}

}  // namespace qv::collect
