#include "core/assets/asset_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/assets/asset.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/file_names.h"
#include "support/files.h"
#include "support/temp_file.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::assets {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

struct ExportEntry {
  fs::path source;
  std::string stem;
  std::string suffix;
};

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string system_message(const std::error_code& ec) {
  return IoError::from_error_code(ec).display();
}

AppError unreadable(std::string_view who, const std::string& message) {
  return AppError::other(std::string(who) + "：无法读取原文件（" + message + "）");
}

// `name` without a trailing `suffix` in any letter case; unchanged when it does not end so.
std::string_view strip_suffix_ignoring_case(std::string_view name, std::string_view suffix) {
  const std::size_t tail = text::scalar_count(suffix);
  const std::size_t total = text::scalar_count(name);
  if (tail == 0 || total < tail) return name;
  const std::size_t cut = text::truncate_scalars(name, total - tail).size();
  if (text::to_lower(name.substr(cut)) != text::to_lower(suffix)) return name;
  return name.substr(0, cut);
}

Result<ExportEntry> export_entry_for(db::Database& db, const std::string& id,
                                     const std::optional<fs::path>& target_canonical) {
  auto asset = QV_TRY(get_asset(db, id));
  if (!asset) return fail(other_error("所选素材已不存在，请重新选择"));
  if (!asset->store_path) return fail(AppError::other(asset->name + "：原文件不可用"));
  auto resolved = QV_TRY(file_workspace::resolve_reference_paths(db, {*asset->store_path}));

  std::error_code ec;
  fs::path source = fs::canonical(resolved.front(), ec);
  if (ec) return fail(unreadable(asset->name, system_message(ec)));
  if (!fs::is_regular_file(source, ec) || (target_canonical && source == *target_canonical)) {
    return fail(AppError::other(asset->name + "：原文件不可用或与保存位置相同"));
  }

  std::string suffix = source.extension().string();
  if (!text::is_valid_utf8(suffix)) suffix.clear();
  const std::string_view base = strip_suffix_ignoring_case(asset->name, suffix);
  return ExportEntry{std::move(source), file_workspace::sanitize_file_name(base, "图片"),
                     std::move(suffix)};
}

// stem + suffix, or stem + " (n)" + suffix with the first n from 2 on that is still free.
std::string choose_entry_name(const ExportEntry& entry, std::unordered_set<std::string>& used) {
  std::string name = entry.stem + entry.suffix;
  for (int n = 2; used.contains(text::to_lower(name)); ++n) {
    name = entry.stem + " (" + std::to_string(n) + ")" + entry.suffix;
  }
  used.insert(text::to_lower(name));
  return name;
}

// 1980-01-01 00:00:00 in local time: the earliest date a ZIP entry can carry, which the writer
// encodes from local time.
std::time_t earliest_zip_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class ZipWriter {
 public:
  static Result<ZipWriter> open(int fd) {
    ZipWriter w(archive_write_new(), fd);
    if (!w.a_) return fail(other_error("打包失败：无法创建压缩器"));
    archive* a = w.a_.get();
    if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK ||
        // Names are UTF-8 and flagged so, whatever the process locale.
        archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, static_cast<int>(kCopyBlock)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open2(a, w.sink_.get(), nullptr, &Sink::write, nullptr, nullptr) !=
            ARCHIVE_OK) {
      return fail(w.writer_error());
    }
    return w;
  }

  // Starts a file entry. An entry of unknown size gets ZIP64 records from the writer, which is
  // how the large ones are marked.
  Result<void> begin(const std::string& name, std::int64_t size, std::time_t mtime) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    &archive_entry_free);
    if (!e) return fail(other_error("打包失败：无法创建条目"));
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), mtime, 0);
    if (static_cast<std::uint64_t>(size) <= kZip64EntryThreshold) {
      archive_entry_set_size(e.get(), size);
    }
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail(writer_error());
    return {};
  }

  // Io, as a failing write of the copy is.
  Result<void> write(const char* data, std::size_t n) {
    while (n > 0) {
      const la_ssize_t done = archive_write_data(a_.get(), data, n);
      if (done <= 0) {
        const char* msg = archive_error_string(a_.get());
        return fail(
            AppError::io(IoError{archive_errno(a_.get()), msg ? msg : "archive refused the data"}));
      }
      data += done;
      n -= static_cast<std::size_t>(done);
    }
    return {};
  }

  Result<void> end_entry() {
    if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return fail(writer_error());
    return {};
  }

  Result<void> close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return fail(writer_error());
    closed_ = true;
    return {};
  }

  ZipWriter(ZipWriter&&) = default;
  ~ZipWriter() {
    // An unfinished archive is abandoned: what the writer still has to write goes nowhere, into
    // a file that goes away anyway. It is closed all the same, since only closing frees the
    // writer's block buffer and the compressor of an unfinished entry (marking it failed
    // instead leaves both behind, about 1.3 MB a time).
    if (a_ && !closed_) {
      sink_->discard = true;
      archive_write_close(a_.get());
    }
  }

 private:
  // Where the archive's blocks go: the temporary file, or nowhere once abandoned.
  struct Sink {
    int fd = -1;
    bool discard = false;

    static la_ssize_t write(archive* a, void* data, const void* bytes, size_t n) {
      auto* self = static_cast<Sink*>(data);
      if (self->discard) return static_cast<la_ssize_t>(n);
      for (;;) {
        const ssize_t done = ::write(self->fd, bytes, n);
        if (done >= 0) return done;
        if (errno == EINTR) continue;
        archive_set_error(a, errno, "Write error");
        return -1;
      }
    }
  };

  ZipWriter(archive* a, int fd)
      : sink_(std::make_unique<Sink>(Sink{.fd = fd})), a_(a, &archive_write_free) {}

  AppError writer_error() const {
    const char* msg = a_ ? archive_error_string(a_.get()) : nullptr;
    return AppError::other(std::string("打包失败：") + (msg ? msg : "未知错误"));
  }

  // Declared first: the writer, freed before it, may still write to it.
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<archive, decltype(&archive_write_free)> a_;
  bool closed_ = false;
};

// Steps of one entry: open, measure, copy in blocks, measure again.
Result<void> add_entry(ZipWriter& zip, const ExportEntry& entry, const std::string& name,
                       std::time_t mtime, std::vector<char>& buffer) {
  UniqueFd fd(::open(entry.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(unreadable(name, IoError::from_errno(errno).display()));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fail(AppError::io_errno(errno));
  QV_TRY(zip.begin(name, before.st_size, mtime));

  const auto expected = static_cast<std::uint64_t>(before.st_size);
  std::uint64_t copied = 0;
  while (const std::size_t n = QV_TRY(files::read_up_to(fd.get(), buffer.data(), buffer.size()))) {
    copied += n;
    // A file that grows past its size has changed; the rest of it is not worth reading.
    if (copied > expected) break;
    QV_TRY(zip.write(buffer.data(), n));
  }

  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return fail(AppError::io_errno(errno));
  if (copied != expected || !same_state(before, after)) {
    return fail(AppError::other(name + "：文件正在变化，请稍后重新打包"));
  }
  QV_TRY(zip.end_entry());
  return {};
}

}  // namespace

Result<std::uint64_t> export_assets_zip_blocking(db::Database& db,
                                                 const std::vector<std::string>& asset_ids,
                                                 const std::string& target_text) {
  if (asset_ids.empty()) return fail(other_error("请先选择要打包的图片"));
  const fs::path target(target_text);
  if (!target.is_absolute() || ascii_lower(target.extension().string()) != ".zip") {
    return fail(other_error("请选择以 .zip 结尾的保存位置"));
  }
  struct stat target_stat {};
  const bool target_exists = ::lstat(target.c_str(), &target_stat) == 0;
  if (target_exists && S_ISLNK(target_stat.st_mode)) {
    return fail(other_error("压缩包保存位置不能是符号链接"));
  }
  std::optional<fs::path> target_canonical;
  if (target_exists) {
    std::error_code ec;
    fs::path c = fs::canonical(target, ec);
    if (!ec) target_canonical = std::move(c);
  }

  std::vector<ExportEntry> entries;
  std::unordered_set<std::string> seen;
  for (const auto& id : asset_ids) {
    if (!seen.insert(id).second) continue;
    entries.push_back(QV_TRY(export_entry_for(db, id, target_canonical)));
  }

  auto temp = QV_TRY(files::TempFile::create_in(db.file_env(), target.parent_path()));
  {
    auto zip = QV_TRY(ZipWriter::open(temp.fd()));
    const std::time_t mtime = earliest_zip_time();
    std::vector<char> buffer(kCopyBlock);
    std::unordered_set<std::string> used_names;
    for (const auto& entry : entries) {
      const std::string name = choose_entry_name(entry, used_names);
      QV_TRY(add_entry(zip, entry, name, mtime, buffer));
    }
    QV_TRY(zip.close());
  }
  QV_TRY(temp.sync_and_close());
  if (auto moved = temp.persist(target); !moved) {
    const auto* io = moved.error().io_error();
    return fail(AppError::other("保存压缩包失败：" +
                                (io ? io->display() : format_app_error(moved.error()))));
  }
  return entries.size();
}

}  // namespace qv::core::assets
