#include "core/file_workspace/move_copy.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/file_workspace/moves.h"
#include "core/file_workspace/restore_record.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/paths_text.h"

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

}  // namespace

Result<void> copy_move_entries(files::FileEnv& env, const fs::path& source, const fs::path& target,
                               const std::vector<MoveEntry>& entries) {
  auto log = log::logger("");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MoveEntry& entry = entries[i];
    const fs::path dest = target / entry.path;
    std::error_code ec;
    if (fs::exists(dest, ec) && files::is_symlink_no_follow(dest)) {
      return fail(other_error("目标目录包含链接，已停止迁移"));
    }
    if (fs::is_symlink(fs::symlink_status(dest, ec))) {
      // A dangling link is still a link.
      return fail(other_error("目标目录包含链接，已停止迁移"));
    }
    if (!within(QV_TRY(canonical_io(dest.parent_path())), target)) {
      return fail(other_error("目标路径越出迁移范围"));
    }
    if (entry.directory) {
      QV_TRY(files::create_folders(env, dest));
    } else {
      QV_TRY(files::create_folders(env, dest.parent_path()));
      const fs::path from = source / entry.path;
      if (is_side_record(entry.path) && fs::exists(dest, ec) &&
          QV_TRY(is_own_rewritten_record(from, dest, source, target))) {
        // Kept: the rewrite of a stopped attempt, re-made from the source below anyway.
      } else {
        QV_TRY(copy_and_verify(env, from, dest));
      }
      detail::move_pauses.at("entry-copied");
    }
    if (!within(QV_TRY(canonical_io(dest)), target)) {
      return fail(other_error("目标目录中的链接越出迁移范围"));
    }
    if (i % 50 == 0) log->info("QuorvelleLibrary migration: {}/{}", i, entries.size());
  }
  return {};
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
    QV_TRY(write_json_atomically(env, copy, rebased));
  }
  return {};
}

}  // namespace qv::core::file_workspace
