/*
 * Gives the database tests a library at a chosen schema version and a second opinion on its file.
 * The latter comes from the sqlite3 command-line shell, run as a child process, so it doesn't
 * depend on the wrapper being tested.
 */
#include "db_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "db/migrations.h"

namespace qv::db::testing {

// Throws on failure, so a broken setup stops the test at once with the engine's message.
Database open_at_version(const std::filesystem::path& file, int version) {
  auto db = open_database(file);
  if (!db) throw std::runtime_error(format_app_error(db.error()));
  auto r = migrate_database_to(*db, version);
  if (!r) throw std::runtime_error(format_app_error(r.error()));
  return std::move(*db);
}

ProgramResult run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv doesn't search PATH, so the first argument must be a full path. O_CLOEXEC closes both
    // pipe ends here, but the copy on standard output stays open.
    execv(args[0], args.data());
    // Reached only if the program could not be started. _exit keeps the child from flushing output
    // buffers inherited from the parent.
    _exit(127);
  }
  // While the parent holds the write end open, the read loop would never see the end of the
  // output.
  close(fds[1]);
  ProgramResult res;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, because a child with more output than the pipe holds blocks until
  // someone reads it.
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

ShellReport sqlite_shell_report(const std::filesystem::path& file) {
  // Trailing line ends are stripped, so a foreign key check that finds nothing gives an empty
  // string.
  auto one = [&](const std::string& pragma) {
    auto r = run_program({"/usr/bin/sqlite3", file.string(), pragma});
    EXPECT_EQ(r.exit_code, 0) << pragma;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  };
  ShellReport rep;
  rep.user_version = one("PRAGMA user_version;");
  rep.journal_mode = one("PRAGMA journal_mode;");
  rep.integrity = one("PRAGMA integrity_check;");
  rep.foreign_keys = one("PRAGMA foreign_key_check;");
  return rep;
}

}  // namespace qv::db::testing
