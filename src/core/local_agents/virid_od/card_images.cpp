/*
 * Checks the images named in a card's result and then imports them into the library.
 * check_card_images finds the card folder, reads the validated result, pins down the real
 * artifacts folder and runs each file through place, size and content checks. ingest_card_images
 * starts importing after that whole list has passed, so one bad image keeps the others out as
 * well.
 */
#include "core/local_agents/virid_od/card_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>

#include "core/assets/ingest.h"
#include "core/local_agents/virid_od/card_result.h"
#include "core/local_agents/virid_od/folders.h"
#include "media/image.h"
#include "media/image_header.h"

namespace qv::core::local_agents::virid_od {

namespace fs = std::filesystem;

namespace {

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

// Resolves symbolic links and dot components, and fails when the path does not exist, so a listed
// image that is missing ends the check here with an Io error.
Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

// Compares whole components, not characters: /a/b contains /a/b/x.png but not /a/bc/x.png. A path
// equal to the prefix gives false, so the folder itself does not count as being inside.
bool component_prefix(const fs::path& prefix, const fs::path& p) {
  auto [a, b] = std::mismatch(prefix.begin(), prefix.end(), p.begin(), p.end());
  return a == prefix.end() && b != p.end();
}

Result<std::vector<std::uint8_t>> read_bytes(const fs::path& p, std::uint64_t size) {
  std::ifstream in(p, std::ios::binary);
  // A stream need not set errno when opening fails, hence the fallback to EIO.
  if (!in) return fail(AppError::io_errno(errno ? errno : EIO));
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // The size comes from an earlier lstat; a file that has shrunk since then gives fewer bytes and
  // is refused.
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    return fail(AppError::io(IoError::custom("short read: " + p.string())));
  }
  return bytes;
}

bool accepted(media::ImageFormat f) {
  using F = media::ImageFormat;
  return f == F::Png || f == F::Jpeg || f == F::Gif || f == F::Webp;
}

Result<void> check_content(const fs::path& p, std::uint64_t size, const CardImageLimits& limits) {
  auto bytes = QV_TRY(read_bytes(p, size));
  auto format = media::sniff_image_format(bytes);
  // The bytes decide first and the extension is asked when they are not recognized. A wrong
  // extension gains nothing, since the decode below must still succeed.
  if (format == media::ImageFormat::Unknown) {
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    format = media::image_format_from_extension(ext);
  }
  if (!accepted(format)) return fail(other(kImageFormatText));
  std::span<const std::uint8_t> view(bytes);
  // The product is taken in 64 bits so that two large sides cannot wrap: 20000 x 6000 gives
  // 120,000,000, above the default limit of 100,000,000. When the header yields no dimensions, the
  // test after decoding still applies.
  if (auto dims = media::read_image_dimensions(view);
      dims && std::uint64_t{dims->width} * dims->height > limits.max_pixels) {
    return fail(other(std::string(kImageDecodeText) + "image of " + std::to_string(dims->width) +
                      "x" + std::to_string(dims->height) + " exceeds " +
                      std::to_string(limits.max_pixels) + " pixels"));
  }
  auto decoded = media::check_image_decodes(view);
  if (!decoded) return fail(other(std::string(kImageDecodeText) + decoded.error().text()));
  if (std::uint64_t{decoded->width} * decoded->height > limits.max_pixels) {
    return fail(other(std::string(kImageDecodeText) + "image exceeds " +
                      std::to_string(limits.max_pixels) + " pixels"));
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> check_card_images(const fs::path& app_data,
                                                std::string_view request_id,
                                                const CardImageLimits& limits) {
  auto card = QV_TRY(find_card_folder(app_data, request_id));
  auto result = QV_TRY(read_card_result(card, request_id));
  if (!result) return fail(other(kResultNotReadyText));
  // A valid result may hold text or an error without images, so a missing list is a normal case
  // here. An empty list was already refused by read_card_result.
  auto images = result->find("images");
  if (images == result->end() || !images->is_array()) return fail(other(kNoImagesText));

  std::string id(request_id);
  auto a = QV_TRY(canonical_of(card / "artifacts" / id));
  auto b = QV_TRY(canonical_of(card));
  // Both sides are canonical, so a symbolic link at artifacts or at the id folder makes them
  // differ, even if it points to another place within the card.
  if (a != b / "artifacts" / id) return fail(other(kArtifactsOutsideText));

  std::vector<fs::path> out;
  std::uint64_t total = 0;
  for (const auto& name : *images) {
    auto p = QV_TRY(canonical_of(a / name.get<std::string>()));
    struct stat st {};
    // The canonical path has its links resolved, and lstat does not follow one put there
    // afterwards; such a link fails the regular-file test below.
    if (::lstat(p.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    total += size;
    if (!component_prefix(a, p) || !S_ISREG(st.st_mode) || size > limits.max_file_bytes ||
        total > limits.max_total_bytes) {
      return fail(other(kImagePathOrSizeText));
    }
    QV_TRY(check_content(p, size, limits));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<assets::Asset>> ingest_card_images(
    const fs::path& app_data, std::string_view request_id, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, db::Database& db,
    const CardImageLimits& limits) {
  auto files = QV_TRY(check_card_images(app_data, request_id, limits));
  std::vector<assets::Asset> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    out.push_back(QV_TRY(assets::ingest_file(paths, data_folder, db, f, false)));
  }
  return out;
}

}  // namespace qv::core::local_agents::virid_od
