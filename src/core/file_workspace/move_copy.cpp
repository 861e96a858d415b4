#include "core/file_workspace/move_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/file_workspace/moves.h"
#include "core/file_workspace/restore_record.h"
#include "support/file_staging.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unique_fd.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// `p`'s components begin with all of `base`'s.
bool within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

bool is_side_record(const fs::path& rel) {
  if (rel.extension() != ".json") return false;
  for (const auto& part : rel) {
    if (part == ".quorvelle") return true;
  }
  return false;
}

Result<fs::path> canonical_io(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

// The JSON of a file, or none when it is not JSON.
Result<std::optional<nlohmann::json>> read_json_file(const fs::path& p) {
  const std::string bytes = QV_TRY(files::read_file_bytes(p));
  auto parsed = json::parse_json(bytes);
  if (!parsed) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(*parsed));
}

// A side record that an earlier attempt copied and then re-rooted: not a foreign file.
Result<bool> is_own_rewritten_record(const fs::path& from, const fs::path& to,
                                     const fs::path& source, const fs::path& target) {
  if (files::file_kind_no_follow(to).value_or(files::FileKind::Other) != files::FileKind::Regular) {
    return false;
  }
  auto original = QV_TRY(read_json_file(from));
  auto copy = QV_TRY(read_json_file(to));
  if (!original || !copy) return false;
  rebase_json_paths(*original, source, target);
  return *original == *copy;
}

Result<void> write_json_atomically(files::FileEnv& env, const fs::path& file,
                                   const nlohmann::json& value) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return fail(other_error("缺少资料目录"));
  QV_TRY(files::create_folders(env, folder));
  auto text = json::write_pretty(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return files::atomic_write_file_unique_tmp(env, file, *text);
}

// Temporaries of one batch that have not taken their names yet; whatever is left when the
// batch ends early is removed.
class StagedFiles {
 public:
  struct File {
    fs::path temp;
    fs::path dest;
  };
  explicit StagedFiles(files::FileEnv& env) : env_(env) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    for (std::size_t i = placed_; i < files_.size(); ++i) env_.unlink(files_[i].temp.c_str());
  }
  void add(fs::path temp, fs::path dest) { files_.push_back({std::move(temp), std::move(dest)}); }
  bool empty() const { return files_.empty(); }
  // Calls `place` on each temporary in order; those it placed are no longer this batch's.
  Result<void> place_all(const std::function<Result<void>(const File&)>& place) {
    for (; placed_ < files_.size(); ++placed_) QV_TRY(place(files_[placed_]));
    return {};
  }

 private:
  files::FileEnv& env_;
  std::vector<File> files_;
  std::size_t placed_ = 0;
};

// A new file being filled; removed unless kept.
class NewFile {
 public:
  NewFile(files::FileEnv& env, fs::path path) : env_(env), path_(std::move(path)) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!kept_) env_.unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  files::FileEnv& env_;
  fs::path path_;
  bool kept_ = false;
};

constexpr std::size_t kCopyPiece = 1 << 20;

// Writes `bytes` at `offset` of `fd` (whose offset is there) and reads them back into `check`,
// which must hold as many: the copy is verified byte for byte as it is made.
Result<void> write_checked(files::FileEnv& env, int fd, std::string_view bytes, off_t offset,
                           char* check) {
  QV_TRY(files::write_all(env, fd, bytes));
  const std::size_t n = QV_TRY(files::pread_up_to(fd, check, bytes.size(), offset));
  if (n != bytes.size() || std::memcmp(check, bytes.data(), n) != 0) {
    return fail(other_error("复制期间文件发生变化或校验失败，未切换目录"));
  }
  return {};
}

// Fills a new temporary beside `dest` through `fill` (given the descriptor), removing it again
// unless it was filled whole. Not flushed: the caller flushes the whole batch at once.
Result<fs::path> stage(files::FileEnv& env, const fs::path& dest,
                       const std::function<Result<void>(int)>& fill) {
  const fs::path temp = files::staging_path_beside(dest);
  UniqueFd out = QV_TRY(files::create_exclusive(env, temp, 0644));
  NewFile made(env, temp);
  QV_TRY(fill(out.get()));
  if (int err = out.close()) return fail(AppError::io_errno(err));
  made.keep();
  return temp;
}

// Reads `from` once into a new temporary beside `dest`, each piece read back and compared as
// it is written.
Result<fs::path> stage_copy(files::FileEnv& env, const fs::path& from, const fs::path& dest) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(AppError::io_errno(errno));
  return stage(env, dest, [&](int out) -> Result<void> {
    std::string piece(kCopyPiece, '\0');
    std::string check(kCopyPiece, '\0');
    off_t offset = 0;
    for (bool first = true;; first = false) {
      const std::size_t n = QV_TRY(files::read_up_to(in.get(), piece.data(), piece.size()));
      if (n == 0) break;
      QV_TRY(write_checked(env, out, std::string_view(piece.data(), n), offset, check.data()));
      offset += static_cast<off_t>(n);
      if (first) detail::move_pauses.at("entry-staged");
    }
    return {};
  });
}

// A new temporary beside `dest` holding `bytes`, read back and compared.
Result<fs::path> stage_bytes(files::FileEnv& env, std::string_view bytes, const fs::path& dest) {
  return stage(env, dest, [&](int out) -> Result<void> {
    std::string check(bytes.size(), '\0');
    return write_checked(env, out, bytes, 0, check.data());
  });
}

// The copy of a side record as it will stay: re-rooted onto the target when it is JSON that
// names source paths, so that it takes its name once and is never rewritten over its copy.
Result<fs::path> stage_side_record(files::FileEnv& env, const fs::path& from, const fs::path& dest,
                                   const fs::path& source, const fs::path& target) {
  const std::string bytes = QV_TRY(files::read_file_bytes(from, kMaxSideRecordBytes));
  auto parsed = json::parse_json(bytes);
  if (!parsed) return stage_bytes(env, bytes, dest);
  nlohmann::json rebased = *parsed;
  rebase_json_paths(rebased, source, target);
  if (rebased == *parsed) return stage_bytes(env, bytes, dest);
  auto text = json::write_pretty(rebased);
  if (!text) return fail(app_error_from_json(text.error()));
  auto temp = QV_TRY(stage_bytes(env, *text, dest));
  detail::move_pauses.at("side-record-staged");
  return temp;
}

}  // namespace

bool is_own_move_temporary(const fs::path& rel, const std::set<fs::path>& planned_files,
                           const std::set<fs::path>& planned_folders) {
  const std::string name = rel.filename().string();
  if (auto owner = files::staged_file_owner(name)) {
    return planned_files.contains(rel.parent_path() / *owner);
  }
  return files::is_anonymous_temporary(name) && rel.parent_path().filename() == ".quorvelle" &&
         planned_folders.contains(rel.parent_path());
}

Result<void> copy_move_entries(files::FileEnv& env, const fs::path& source, const fs::path& target,
                               const std::vector<MoveEntry>& entries,
                               const MoveProgress& progress) {
  auto log = log::logger("");
  StagedFiles staged(env);
  auto inside_target = [&](const fs::path& dest) -> Result<void> {
    if (!within(QV_TRY(canonical_io(dest)), target)) {
      return fail(other_error("目标目录中的链接越出迁移范围"));
    }
    return {};
  };
  // Folders of the copy (relative) already resolved inside the target. Entries come sorted, so
  // each folder is resolved once instead of once for every entry below it; a file this copy
  // names itself is no link and lies where its folder does.
  std::set<fs::path> resolved;
  if (progress) progress(0, entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MoveEntry& entry = entries[i];
    const fs::path dest = target / entry.path;
    struct stat st {};
    const bool present = ::lstat(dest.c_str(), &st) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno));
    // A dangling link is still a link.
    if (present && S_ISLNK(st.st_mode)) return fail(other_error("目标目录包含链接，已停止迁移"));
    const fs::path folder = entry.path.parent_path();
    if (!resolved.contains(folder)) {
      if (!within(QV_TRY(canonical_io(dest.parent_path())), target)) {
        return fail(other_error("目标路径越出迁移范围"));
      }
      resolved.insert(folder);
    }
    if (entry.directory) {
      QV_TRY(files::create_folders(env, dest));
      QV_TRY(inside_target(dest));
      resolved.insert(entry.path);
    } else {
      const fs::path from = source / entry.path;
      if (present) {
        // Copied by an earlier attempt: kept when it is whole, refused when it is something else.
        if (!is_side_record(entry.path) ||
            !QV_TRY(is_own_rewritten_record(from, dest, source, target))) {
          QV_TRY(copy_and_verify(env, from, dest));
        }
        QV_TRY(inside_target(dest));
      } else if (is_side_record(entry.path) && entry.size <= kMaxSideRecordBytes) {
        staged.add(QV_TRY(stage_side_record(env, from, dest, source, target)), dest);
      } else {
        staged.add(QV_TRY(stage_copy(env, from, dest)), dest);
      }
    }
    if (i % 50 == 0) log->info("QuorvelleLibrary migration: {}/{}", i, entries.size());
    if (progress) progress(i + 1, entries.size());
  }
  if (staged.empty()) return {};
  // The copies are on the disk before any of them takes its name.
  QV_TRY(files::sync_file_system(target));
  detail::move_pauses.at("copies-flushed");
  return staged.place_all([&](const StagedFiles::File& f) -> Result<void> {
    if (auto moved = files::rename_no_replace(env, f.temp, f.dest); !moved) {
      const auto* io = moved.error().io_error();
      if (io && io->code == EEXIST) {
        return fail(other_error("目标已有不同内容，原目录保持不变：" + f.dest.string()));
      }
      return fail(moved.error());
    }
    detail::move_pauses.at("entry-copied");
    return {};
  });
}

fs::path folder_record_store(const fs::path& config_file) {
  return config_file.parent_path() / "local-classification" / "folder-records";
}

fs::path folder_record_path(const fs::path& folder, const fs::path& base) {
  return base / sha256_hex(text::path_text(folder));
}

Result<void> copy_folder_records(files::FileEnv& env, const fs::path& config_file,
                                 const fs::path& source, const fs::path& target) {
  const fs::path store = folder_record_store(config_file);
  std::error_code ec;
  if (!fs::is_directory(store, ec)) return {};
  fs::directory_iterator it(store, ec);
  if (ec) return fail(AppError::io(ec));
  std::vector<fs::path> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    records.push_back(it->path());
  }
  if (ec) return fail(AppError::io(ec));
  for (const fs::path& record : records) {
    const fs::path source_json = record / "source.json";
    if (!fs::is_regular_file(source_json, ec)) continue;
    const std::string bytes = QV_TRY(files::read_file_bytes(source_json));
    auto parsed = QV_TRY(json::parse_json_result(bytes));
    if (!parsed.is_object()) continue;
    auto root = parsed.find("root");
    if (root == parsed.end() || !root->is_string()) continue;
    auto moved = path_key(fs::path(root->get_ref<const std::string&>()), source, target);
    if (!moved) continue;
    const fs::path new_record = folder_record_path(*moved, store);
    QV_TRY(files::create_folders(env, new_record / ".quorvelle"));
    QV_TRY(copy_and_verify(env, record / ".quorvelle" / "classification.json",
                           new_record / ".quorvelle" / "classification.json"));
    *root = moved->string();
    QV_TRY(write_json_atomically(env, new_record / "source.json", parsed));
  }
  return {};
}

Result<void> rewrite_side_records(files::FileEnv& env, const fs::path& source,
                                  const fs::path& target, const std::vector<MoveEntry>& entries) {
  StagedFiles staged(env);
  for (const auto& entry : entries) {
    if (entry.directory || !is_side_record(entry.path)) continue;
    if (entry.size > kMaxSideRecordBytes) {
      return fail(other_error("随图资料超过 32 MB，未切换位置"));
    }
    const fs::path copy = target / entry.path;
    auto value = QV_TRY(read_json_file(copy));
    if (!value) continue;
    nlohmann::json rebased = *value;
    rebase_json_paths(rebased, source, target);
    if (rebased == *value) continue;
    auto text = json::write_pretty(rebased);
    if (!text) return fail(app_error_from_json(text.error()));
    const fs::path temp = files::staging_path_beside(copy);
    UniqueFd out = QV_TRY(files::create_exclusive(env, temp, 0644));
    staged.add(temp, copy);
    QV_TRY(files::write_all(env, out.get(), *text));
    if (int err = out.close()) return fail(AppError::io_errno(err));
    detail::move_pauses.at("side-record-staged");
  }
  if (staged.empty()) return {};
  // A rewrite replaces its copy only once it is on the disk, so a stop never leaves a torn one.
  QV_TRY(files::sync_file_system(target));
  return staged.place_all([&](const StagedFiles::File& f) -> Result<void> {
    if (env.rename(f.temp.c_str(), f.dest.c_str()) != 0) return fail(AppError::io_errno(errno));
    return {};
  });
}

}  // namespace qv::core::file_workspace
