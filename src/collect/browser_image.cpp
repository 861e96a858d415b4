#include "collect/browser_image.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "collect/image_sniff.h"
#include "core/assets/ingest.h"
#include "media/image.h"
#include "media/image_header.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::collect {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "extension-image";
constexpr std::size_t kMaxBaseNameChars = 80;

AppError too_large(std::uint64_t width, std::uint64_t height) {
  return AppError::media(fmt::format("browser image dimensions too large: {}x{}", width, height));
}

bool exceeds_limits(std::uint64_t width, std::uint64_t height) {
  return width > kMaxImageUploadSide || height > kMaxImageUploadSide ||
         width * height > kMaxImageUploadPixels;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool declares_svg(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view mime = *content_type;
  mime = mime.substr(0, mime.find(';'));
  return ascii_lower(text::trim_white_space(mime)) == "image/svg+xml";
}

std::optional<std::string_view> stored_extension(SniffedFormat format) {
  switch (format) {
    case SniffedFormat::Png:
      return "png";
    case SniffedFormat::Jpeg:
      return "jpg";
    case SniffedFormat::Gif:
      return "gif";
    case SniffedFormat::WebP:
      return "webp";
    case SniffedFormat::Bmp:
      return "bmp";
    default:
      return std::nullopt;
  }
}

// The last component of a path written with either separator; trailing separators ignored.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The name without its last extension; a name whose only dot leads it is all stem.
std::optional<std::string_view> file_stem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The stem cut (at a character boundary) so that it and `suffix_bytes` more fit one file name:
// 80 characters may take up to 320 bytes, more than a Linux file name holds.
std::string fit_name_max(std::string stem, std::size_t suffix_bytes) {
  constexpr std::size_t kNameMax = 255;
  if (stem.size() + suffix_bytes <= kNameMax) return stem;
  std::size_t cut = kNameMax - suffix_bytes;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return stem;
}

// Removes the folder and what it holds when the import is done, whatever its outcome.
class UploadFolder {
 public:
  static Result<UploadFolder> create() {
    std::error_code ec;
    const fs::path parent = fs::temp_directory_path(ec);
    if (ec) return fail(AppError::io(ec));
    fs::create_directories(parent, ec);
    if (ec) return fail(AppError::io(ec));
    fs::path dir = parent / ("quorvelle-upload-" + ids::new_ulid());
    // Private: the upload may be anything the user had on the clipboard.
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
    return UploadFolder(std::move(dir));
  }
  UploadFolder(UploadFolder&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  UploadFolder& operator=(UploadFolder&&) = delete;
  ~UploadFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  explicit UploadFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The operating system cannot hold a NUL in a name; cutting the name there would write
  // another file than the one named.
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::io(IoError::custom("file name contained an unexpected NUL byte")));
  }
  UniqueFd fd = QV_TRY(files::create_exclusive(files::real_file_env(), path, 0600));
  QV_TRY(files::write_all(
      files::real_file_env(), fd.get(),
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  if (const int err = fd.close(); err != 0) return fail(AppError::io_errno(err));
  return {};
}

}  // namespace

Result<std::string> check_browser_image_bytes(std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& content_type) {
  if (bytes.empty()) return fail(AppError::media("extension uploaded an empty image"));
  if (bytes.size() > kMaxImageUploadBytes) {
    return fail(AppError::media("extension upload exceeds 50 MiB limit"));
  }
  if (declares_svg(content_type)) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text::is_valid_utf8(text))
      return fail(AppError::media("browser returned invalid SVG bytes"));
    if (text.find("<svg") == std::string_view::npos) {
      return fail(AppError::media("browser response says SVG but contains no SVG"));
    }
    return std::string("svg");
  }
  const auto format = sniff_image_format(bytes);
  if (!format) {
    return fail(AppError::media("browser returned content that is not a supported image"));
  }
  const auto ext = stored_extension(*format);
  if (!ext) {
    return fail(AppError::media(fmt::format("browser returned unsupported image format: {}",
                                            sniffed_format_name(*format))));
  }
  // The header's size first: a picture beyond the limits is refused without decoding.
  if (const auto header = media::read_image_dimensions(bytes);
      header && exceeds_limits(header->width, header->height)) {
    return fail(too_large(header->width, header->height));
  }
  auto decoded = media::check_image_decodes(bytes);
  if (!decoded) {
    const AppError& e = decoded.error();
    const std::string detail = e.kind() == AppError::Kind::Media ? e.text() : format_app_error(e);
    return fail(AppError::media("browser returned undecodable image: " + detail));
  }
  if (exceeds_limits(decoded->width, decoded->height)) {
    return fail(too_large(decoded->width, decoded->height));
  }
  return std::string(*ext);
}

std::string browser_image_base_name(const std::optional<std::string>& file_name) {
  if (!file_name) return std::string(kFallbackName);
  const auto stem = file_stem(last_component(*file_name));
  if (!stem) return std::string(kFallbackName);
  std::string kept;
  for (char c : *stem) {
    if (std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos) kept.push_back(c);
  }
  std::string name(text::truncate_scalars(kept, kMaxBaseNameChars));
  if (text::is_blank(name)) return std::string(kFallbackName);
  return name;
}

Result<core::assets::Asset> import_browser_image_bytes(
    const core::assets::LibraryPaths& target, core::file_workspace::FileWorkspaceState* data_folder,
    db::Database& db, std::span<const std::uint8_t> bytes, std::string_view source_url,
    const std::optional<std::string>& file_name, const std::optional<std::string>& content_type,
    std::string_view source) {
  const std::string ext = QV_TRY(check_browser_image_bytes(bytes, content_type));
  const std::string base = browser_image_base_name(file_name);
  const UploadFolder folder = QV_TRY(UploadFolder::create());
  const fs::path file = folder.path() / (fit_name_max(base, ext.size() + 1) + "." + ext);
  QV_TRY(write_new_file(file, bytes));
  return core::assets::ingest_file_with_source(target, data_folder, db, file, source_url, source);
}

}  // namespace qv::collect
