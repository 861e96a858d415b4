/*
 * Checks how an image handed over by a browser is judged: its format from the leading bytes, a
 * base name from the offered file name, and the limits on size and dimensions. The helpers turn
 * strings into byte spans and results into text, so each check compares one line. Most inputs are
 * tables of short byte strings, while the dimension limits use real pictures.
 */
#include "collect/browser_image.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "collect/image_sniff.h"
#include "common/pictures.h"

namespace qv::collect {
namespace {

// The span does not own the bytes. A temporary string passed here lives to the end of the full
// expression, which covers the call it is an argument of.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using test::black_png;

// Puts `ok: ` before a success so that it cannot be mistaken for an error text.
std::string error_of(const Result<std::string>& r) {
  return r ? "ok: " + *r : format_app_error(r.error());
}

TEST(SniffImageFormat, NamesEachSignatureAndTakesTheFirstMatch) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes that a plain C string would end at. The `ftyp` rows are
  // split in two because `f` is a hex digit and would otherwise be read as part of `\x1C`.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"\x89PNG\r\n\x1a\nrest"s, "Png"},
      {"\xFF\xD8\xFF\xE0"s, "Jpeg"},
      {"GIF87a"s, "Gif"},
      {"GIF89a"s, "Gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "WebP"},
      {"MM\x00\x2A"s, "Tiff"},
      {"II\x2A\x00"s, "Tiff"},
      {"DDS \x7C"s, "Dds"},
      {"BM"s, "Bmp"},
      {"\x00\x00\x01\x00"s, "Ico"},
      {"#?RADIANCE\n"s, "Hdr"},
      {"\x00\x00\x00\x1C"
       "ftypavif"s,
       "Avif"},
      {"\x76\x2F\x31\x01"s, "OpenExr"},
      {"qoif"s, "Qoi"},
      {"P6\n"s, "Pnm"},
      {"P7"s, "Pnm"},
      {"farbfeld"s, "Farbfeld"},
      {"P8"s, std::nullopt},
      {"\x00\x00\x00\x1C"
       "ftypheic"s,
       std::nullopt},  // HEIF is not known here
      {"RIFF\x10\x00\x00\x00WAVE"s, std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
      {"B"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& [bytes, name] : cases) {
    const auto format = sniff_image_format(bytes_of(bytes));
    // An ASSERT, since the name is dereferenced below whenever a format was found.
    ASSERT_EQ(format.has_value(), name.has_value()) << bytes;
    if (format) {
      EXPECT_EQ(sniffed_format_name(*format), *name);
    }
  }
}

TEST(BrowserImageBaseName, KeepsTheStemWithoutForbiddenCharactersCutToEighty) {
  const std::string long_name(200, 'a');
  const std::string cjk_90 = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "图";
    return s;
  }();
  // Both kinds of slash separate folders, and just the last extension goes. The cut counts
  // characters, not bytes: 90 characters of three bytes each are cut to 80, which is 240 bytes.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"x*y?.png", "xy"},
      {"???.png", "extension-image"},
      {std::nullopt, "extension-image"},
      {"", "extension-image"},
      {"   .png", "extension-image"},
      {"  keep spaces .jpg", "  keep spaces "},
      {"folder/sub/photo.final.jpeg", "photo.final"},
      {"C:\\Users\\me\\snap:shot.png", "snapshot"},
      {"trailing/", "trailing"},
      {".hidden", ".hidden"},
      {"a<b>c\"d|e.png", "abcde"},
      {long_name + ".png", std::string(80, 'a')},
      {cjk_90 + ".png", cjk_90.substr(0, 80 * 3)},
  };
  for (const auto& [file_name, expected] : cases) {
    EXPECT_EQ(browser_image_base_name(file_name), expected) << file_name.value_or("(none)");
  }
}

TEST(CheckBrowserImageBytes, SizeAndPixelLimitsAreInclusive) {
  // Zero bytes match no signature, so the format error shows that the size check was passed.
  std::string at_limit(kMaxImageUploadBytes, '\0');
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(at_limit), std::nullopt)),
            "media: browser returned content that is not a supported image")
      << "exactly 50 MiB passes the size check";
  at_limit.push_back('\0');
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(at_limit), std::nullopt)),
            "media: extension upload exceeds 50 MiB limit");

  // Real pictures, decoded in full: 99,975,168 pixels pass, one row more does not.
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(black_png(32768, 3051)), std::nullopt)),
            "ok: png");
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(black_png(32768, 3052)), std::nullopt)),
            "media: browser image dimensions too large: 32768x3052");
  // Far too few pixels to break the pixel limit, so this refusal comes from the limit on a single
  // side.
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(black_png(32769, 1)), std::nullopt)),
            "media: browser image dimensions too large: 32769x1");
}

// SVG is considered only when the declared type says so; the same text without one is refused. The
// type is compared without regard to case and its parameters are ignored, but the tag must be
// lower case. The byte 0xFF cannot occur in UTF-8.
TEST(CheckBrowserImageBytes, ADeclaredSvgIsCheckedAsText) {
  const std::string svg = R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)";
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(svg), "Image/SVG+XML; charset=utf-8")),
            "ok: svg");
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of(svg), std::nullopt)),
            "media: browser returned content that is not a supported image");
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of("<SVG></SVG>"), "image/svg+xml")),
            "media: browser response says SVG but contains no SVG");
  EXPECT_EQ(error_of(check_browser_image_bytes(bytes_of("<svg \xFF>"), "image/svg+xml")),
            "media: browser returned invalid SVG bytes");
}

}  // namespace
}  // namespace qv::collect
