// Pictures that reach the program as bytes rather than as an address (an extension upload, an
// image the source browser fetched, a data URL from the pages): checked strictly, because they
// come from outside, and imported as library assets with a source label and source address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::collect {

inline constexpr std::size_t kMaxImageUploadBytes = 52'428'800;
inline constexpr std::uint32_t kMaxImageUploadSide = 32'768;
inline constexpr std::uint64_t kMaxImageUploadPixels = 100'000'000;

// The checks of an upload, in order, before anything is written; returns the extension to
// store it with. Media errors: "extension uploaded an empty image", "extension upload exceeds
// 50 MiB limit"; with a declared "image/svg+xml" content type (any case, parameters ignored)
// "browser returned invalid SVG bytes" (not UTF-8) or "browser response says SVG but contains
// no SVG" (no "<svg"), else "svg"; otherwise "browser returned content that is not a supported
// image", "browser returned unsupported image format: <name>" (anything but PNG, JPEG, GIF,
// WebP, BMP), "browser returned undecodable image: <decoder text>" and "browser image
// dimensions too large: <w>x<h>" (a side above 32,768 or more than 100,000,000 pixels). The
// size limits are read from the header first, so an oversized picture is refused before any
// pixel memory is taken; the whole picture is then decoded once and dropped.
Result<std::string> check_browser_image_bytes(std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& content_type);

// The stem an upload is stored under: the last path component of `file_name` ("/" and "\"
// both separate) without its last extension, with < > : " / \ | ? * removed, cut to 80
// characters; "extension-image" when that is empty or blank, or no name was given.
std::string browser_image_base_name(const std::optional<std::string>& file_name);

// Checks the bytes (check_browser_image_bytes), writes them as "<base name>.<ext>" into a new
// private folder "quorvelle-upload-<ULID>" of the system's temporary folder, imports that file
// into `target` (near-duplicates are merged when `source_url` is not empty, else exact
// duplicates return the stored asset) and sets the asset's source and source URL; a fresh
// asset loses the temporary origin path. The folder is removed afterwards in every case.
// Temporary-folder failures are Io; the ingest's and the source update's errors pass through.
// Blocking; takes the database lock itself.
Result<core::assets::Asset> import_browser_image_bytes(
    const core::assets::LibraryPaths& target, core::file_workspace::FileWorkspaceState* data_folder,
    db::Database& db, std::span<const std::uint8_t> bytes, std::string_view source_url,
    const std::optional<std::string>& file_name, const std::optional<std::string>& content_type,
    std::string_view source);

}  // namespace qv::collect
