// The `marlinfold` console tool: its command line, the checks on database paths its three
// subcommands share, and the subcommands themselves (`preview`, `backup-copy`, `run-copy`).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/unique_fd.h"

namespace qv::core::marlinfold {

// What the process writes and how it ends.
struct ToolOutput {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The whole program for an argument vector (the program name first; paths as raw bytes).
ToolOutput run_backfill_tool(const std::vector<std::string>& argv);

// A subcommand's printed result, or its message.
using ToolResult = std::expected<std::string, std::string>;

// The canonical path of an existing regular file, or the message naming `path` as given.
std::expected<std::filesystem::path, std::string> locate_database_file(const std::string& path);
// Read-only, never created, defensive, foreign keys on.
Result<db::Database> open_library_db(const std::filesystem::path& path);
// Whether the folder or a folder above it is named COPY_FOLDER_PREFIX + something (valid UTF-8,
// byte-exact, case-sensitive).
bool in_copy_folder(const std::filesystem::path& folder);

ToolResult preview_library(const std::string& path);

struct BackupPacing {
  int pages_per_step = 64;
  std::chrono::milliseconds pause{25};  // after "more to copy" or a busy/locked source
};
ToolResult backup_copy(const std::string& source, const std::string& destination,
                       const BackupPacing& pacing = {});

// The hold a run-copy keeps on its database file from before it opens the database until after
// it closed it: an exclusive flock(2) on the file, so that two runs never work on one copy at
// once. Released when dropped (or when the process ends, however it ends).
class CopyRunLock {
 public:
  explicit CopyRunLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

inline constexpr char kCopyInUse[] = "拒绝迁移：另一个 run-copy 正在处理这份数据库副本";

// Takes the lock without waiting: kCopyInUse while another holder has it, "无法锁定数据库 <path>:
// <system text>" when the file cannot be opened or locked.
std::expected<CopyRunLock, std::string> lock_copy_for_run(const std::filesystem::path& db_file);

// Refused with kCopyInUse while another run holds the copy's lock.
ToolResult run_copy(const std::string& path);

}  // namespace qv::core::marlinfold
