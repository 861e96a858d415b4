/*
 * Turns a console argument vector into an exit code and the text for the two output streams, and
 * holds the path checks for the subcommands. The command word and the argument count pick the
 * subcommand, whose result or message passes through finish; a mismatch ends in the usage text.
 */
#include "core/marlinfold/tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/marlinfold/sources.h"
#include "support/unicode.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  marlinfold preview <library.db>\n"
    "  marlinfold backup-copy <source.db> <destination.db>\n"
    "  marlinfold run-copy <library.db>\n";

// Exit code 2 marks a wrong command line, apart from 1 for a subcommand that ran and failed.
ToolOutput usage() { return {2, "", std::string(kUsage)}; }

ToolOutput finish(const ToolResult& r) {
  if (r) return {0, *r + "\n", ""};
  return {1, "", "marlinfold: " + r.error() + "\n"};
}

}  // namespace

ToolOutput run_backfill_tool(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || !text::is_valid_utf8(argv[1])) return usage();
  const std::string& command = argv[1];
  if (command == "preview" && argv.size() == 3) return finish(preview_library(argv[2]));
  if (command == "run-copy" && argv.size() == 3) return finish(run_copy(argv[2]));
  if (command == "backup-copy" && argv.size() == 4) {
    return finish(backup_copy(argv[2], argv[3]));
  }
  return usage();
}

std::expected<std::filesystem::path, std::string> locate_database_file(const std::string& path) {
  // realpath allocates the string with malloc, so it has to go back through free on both ways out.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected("无法定位数据库 " + path + ": " + std::strerror(errno));
  std::filesystem::path canonical(real.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("数据库路径不是文件: " + canonical.string());
  }
  return canonical;
}

Result<db::Database> open_library_db(const std::filesystem::path& path) {
  return db::open_database_read_only(path);
}

bool in_copy_folder(const std::filesystem::path& folder) {
  std::filesystem::path p = folder;
  for (;;) {
    const std::string name = p.filename().string();
    if (!name.empty() && text::is_valid_utf8(name) && name.starts_with(kCopyFolderPrefix)) {
      return true;
    }
    // The climb ends at the root or at an empty relative path: for "/x/y" it tests y, then x, then
    // stops at "/".
    if (!p.has_relative_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
}

}  // namespace qv::core::marlinfold
