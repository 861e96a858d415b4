#include "db_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "db/migrations.h"

namespace qv::db::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "qv-db-test-XXXXXX";
  std::string tmpl = base.string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Database open_at_version(const std::filesystem::path& file, int version) {
  auto db = open_database(file);
  if (!db) throw std::runtime_error(format_app_error(db.error()));
  auto r = migrate_database_to(*db, version);
  if (!r) throw std::runtime_error(format_app_error(r.error()));
  return std::move(*db);
}

void exec(Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
}

std::string exec_error(Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.execute_batch(sql);
  return r ? std::string() : format_app_error(r.error());
}

std::int64_t count(Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
  return r.value_or(-1);
}

std::string text(Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.query_value<std::optional<std::string>>(sql);
  EXPECT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
  if (!r) return "<error>";
  return r->value_or("<null>");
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
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  ProgramResult res;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

ShellReport sqlite_shell_report(const std::filesystem::path& file) {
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
