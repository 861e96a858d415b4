#include "providers/codex/codex_tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/base64.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::providers::codex {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

AppError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return AppError::io(IoError::custom(text ? text : "tar 读取失败"));
}

AppError outward_entry(std::string_view path) {
  return AppError::io(IoError::custom("tarball 含有越出解压目录的条目：" + std::string(path)));
}

// The entry's path as a relative path with no step out of the folder, or nothing.
std::optional<fs::path> inside_path(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  const fs::path p(raw);
  if (p.is_absolute()) return std::nullopt;
  fs::path clean;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

// True when a link at `entry` (relative) with target `target` stays below the folder.
bool link_stays_inside(const fs::path& entry, const char* target) {
  if (!target || !*target) return false;
  const fs::path t(target);
  if (t.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : t) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

Result<void> copy_data(archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(archive_failure(in));
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return fail(archive_failure(out));
    }
  }
}

Result<void> unpack(const fs::path& tarball, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(AppError::io_errno(ENOMEM));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Paths are checked here and made absolute below `into`; libarchive still refuses ".." and
  // writing through links an earlier entry made.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(in.get(), tarball.c_str(), 32 * 1024) != ARCHIVE_OK) {
    return fail(archive_failure(in.get()));
  }
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    const auto rel = inside_path(raw);
    if (!rel) return fail(outward_entry(raw ? raw : ""));
    if (const char* hard = archive_entry_hardlink(entry)) {
      const auto target = inside_path(hard);
      if (!target) return fail(outward_entry(raw));
      archive_entry_set_hardlink(entry, (into / *target).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK &&
        !link_stays_inside(*rel, archive_entry_symlink(entry))) {
      return fail(outward_entry(raw));
    }
    // Never set-id or sticky bits from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(archive_failure(out.get()));
    if (archive_entry_size(entry) > 0) QV_TRY(copy_data(in.get(), out.get()));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(archive_failure(out.get()));
    }
  }
  if (r != ARCHIVE_EOF) return fail(archive_failure(in.get()));
  // Folder times and modes are applied here, after every file.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_failure(out.get()));
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Result<std::string> sha512_base64_of_file(const fs::path& file) {
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(AppError::io_errno(errno));
  UniqueFd fd(raw);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  std::vector<unsigned char> piece(kDigestPieceBytes);
  for (;;) {
    const std::size_t n = QV_TRY(files::read_up_to(fd.get(), piece.data(), piece.size()));
    if (n == 0) break;
    crypto_hash_sha512_update(&state, piece.data(), n);
  }
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  return b64::encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

Result<void> verify_and_extract_codex_tarball(const fs::path& tarball, const fs::path& app_data,
                                              std::string_view integrity) {
  constexpr std::string_view kAlgorithm = "sha512-";
  if (!integrity.starts_with(kAlgorithm)) return fail(AppError::codex("integrity 算法不是 sha512"));
  const std::string actual = QV_TRY(sha512_base64_of_file(tarball));
  if (actual != integrity.substr(kAlgorithm.size())) {
    return fail(AppError::codex("sha512 校验失败，下载可能不完整，请重试"));
  }

  const fs::path installed = app_data / "codex-cli";
  const fs::path tmp = app_data / "codex-cli.tmp";
  const fs::path old = app_data / "codex-cli.old";
  remove_quietly(tmp);
  remove_quietly(old);
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(AppError::io(ec));
  QV_TRY(unpack(tarball, tmp));

  const fs::path vendor = tmp / "package" / "vendor";
  if (!fs::is_directory(fs::symlink_status(vendor, ec))) {
    return fail(AppError::codex("tarball 结构异常（缺 package/vendor）"));
  }
  const bool had_install = fs::exists(fs::symlink_status(installed, ec));
  if (had_install) QV_TRY(files::rename_no_replace(files::real_file_env(), installed, old));
  bool created = false;
  auto moved = [&]() -> Result<void> {
    if (::mkdir(installed.c_str(), 0755) != 0) return fail(AppError::io_errno(errno));
    created = true;
    return files::rename_no_replace(files::real_file_env(), vendor, installed / "vendor");
  }();
  if (!moved) {
    // The way back: the empty folder made above goes, the previous install returns.
    if (created) remove_quietly(installed);
    if (had_install) (void)files::rename_no_replace(files::real_file_env(), old, installed);
    return fail(moved.error());
  }
  remove_quietly(tmp);
  remove_quietly(old);
  return {};
}

}  // namespace qv::providers::codex
