// The built tool as a user runs it: exact bytes on both streams and the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "library_file.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Compared with the whole of stderr, so each space and the final newline count. Wrong use prints
// this text without the "marlinfold: " prefix that failures carry.
const std::string kUsage =
    "usage:\n"
    "  marlinfold preview <library.db>\n"
    "  marlinfold backup-copy <source.db> <destination.db>\n"
    "  marlinfold run-copy <library.db>\n";

TEST(CommandLine, WrongUseGivesTheUsageAndOpensNothing) {
  ScratchDir dir;
  const std::string db = (dir / "never.db").string();
  // "Preview" and "preview " show that the command word is matched exactly, and "\xff\xfe" that
  // bytes which are not UTF-8 end in the same way as any unknown command.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"preview"},
      {"Preview", db},
      {"preview", db, db},
      {"run-copy", db, db},
      {"backup-copy", db},
      {"backup-copy", db, db, db},
      {"list", db},
      {"\xff\xfe", db},
      {"preview "},
  };
  for (const auto& args : cases) {
    const ToolRun run = run_marlinfold(args);
    EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
  // Several cases name this path, so a tool that created the database before checking its
  // arguments would leave it behind.
  EXPECT_FALSE(path_present(dir / "never.db"));
}

TEST(CommandLine, FailuresPrintOneExactMessage) {
  ScratchDir dir;
  // The expected messages hold resolved paths ("plain/." is reported as "plain"), so a scratch
  // folder reached through a symlink would otherwise not match.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "plain");
  fs::create_directories(root / "marlinfold-copy-ok" / "deeper");
  fs::create_directories(root / "Marlinfold-copy-upper");
  write_file(root / "plain" / "existing.db", "keep");
  // A regular file without the SQLite header: it gets past the path checks and fails in the
  // database layer.
  write_file(root / "noise.db", std::string(4096, 'x'));
  LibraryFile plain(qv::db::kSchemaVersion, "plain-lib");
  plain.close();
  // run-copy accepts this folder name, so the refusal expected below comes from the schema and not
  // from the place.
  LibraryFile dev(22, "marlinfold-copy-dev");
  dev.exec("CREATE TABLE creative_sessions (id TEXT PRIMARY KEY)");
  dev.close();
  const std::string lib = plain.path().string();
  const std::string missing = (root / "no\xff-such.db").string();

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows also fix the order of the backup-copy checks: existing.db lies outside a rehearsal
  // folder yet is refused as an existing copy, and gone/x.db fails on its missing parent, so both
  // come before the folder rule. "bare.db" has no parent part, which leaves the name in the
  // message empty. The rule looks at folder names and at case: neither "Marlinfold-copy-upper" nor
  // a file called marlinfold-copy-x.db satisfies it.
  const std::vector<Case> cases = {
      {{"preview", missing}, "无法定位数据库 " + missing + ": No such file or directory"},
      {{"preview", (root / "plain" / ".").string()},
       "数据库路径不是文件: " + (root / "plain").string()},
      {{"preview", (root / "noise.db").string()}, "db: file is not a database"},
      {{"backup-copy", missing, (root / "marlinfold-copy-ok" / "x.db").string()},
       "无法定位数据库 " + missing + ": No such file or directory"},
      {{"backup-copy", lib, (root / "plain" / "existing.db").string()},
       "拒绝覆盖已有副本: " + (root / "plain" / "existing.db").string()},
      {{"backup-copy", lib, (root / "marlinfold-copy-ok" / "deeper").string()},
       "拒绝覆盖已有副本: " + (root / "marlinfold-copy-ok" / "deeper").string()},
      {{"backup-copy", lib, (root / "gone" / "x.db").string()},
       "无法定位副本目录 " + (root / "gone").string() + ": No such file or directory"},
      {{"backup-copy", lib, "bare.db"}, "无法定位副本目录 : No such file or directory"},
      {{"backup-copy", lib, (root / "plain" / "x.db").string()},
       "拒绝备份：目标必须位于 marlinfold-copy-* 演练目录"},
      {{"backup-copy", lib, (root / "Marlinfold-copy-upper" / "x.db").string()},
       "拒绝备份：目标必须位于 marlinfold-copy-* 演练目录"},
      {{"backup-copy", lib, (root / "plain" / "marlinfold-copy-x.db").string()},
       "拒绝备份：目标必须位于 marlinfold-copy-* 演练目录"},
      {{"backup-copy", lib, (root / "marlinfold-copy-ok" / "deeper" / "..").string()},
       "拒绝覆盖已有副本: " + (root / "marlinfold-copy-ok" / "deeper" / "..").string()},
      {{"run-copy", lib}, "拒绝迁移：run-copy 只接受 marlinfold-copy-* 演练目录中的数据库副本"},
      {{"run-copy", dev.path().string()},
       "检测到未发布的一画板一会话开发库 schema v22；请丢弃该开发副本，并从 schema v20 的 SQLite "
       "Online Backup 重建项目画板库"},
  };
  for (const auto& c : cases) {
    const ToolRun run = run_marlinfold(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "marlinfold: " + c.message + "\n");
  }
  EXPECT_EQ(read_file(root / "plain" / "existing.db"), "keep");
  // The case with the missing source aimed at x.db in this folder; no empty or partial copy may
  // remain.
  EXPECT_EQ(names_in(root / "marlinfold-copy-ok"), std::vector<std::string>{"deeper"});
  // The refused development copy was not migrated.
  EXPECT_EQ(user_version_of(dev.path()), 22);
}

TEST(CommandLine, ADatabaseNamedLikeARehearsalFolderIsNotInOne) {
  ScratchDir dir;
  LibraryFile lib(qv::db::kSchemaVersion, "ordinary");
  lib.close();
  // Only the file takes the rehearsal prefix; its folder stays "ordinary", so the refusal must
  // hold.
  const fs::path named = lib.path().parent_path() / "marlinfold-copy-1.db";
  fs::rename(lib.path(), named);
  const ToolRun run = run_marlinfold({"run-copy", named.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "marlinfold: 拒绝迁移：run-copy 只接受 marlinfold-copy-* 演练目录中的数据库副本\n");
}

}  // namespace
}  // namespace qv::test
