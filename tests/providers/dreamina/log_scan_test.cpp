/*
 * Checks the reading of Dreamina log files for the lines of one task. Each test writes files into
 * its own scratch folder, calls read_dreamina_logs with that folder and the submit id X, and
 * compares the returned JSON. Between them they fix which files count and in what order, how the
 * id is matched, what is hidden in a hit, and where reading stops.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "providers/dreamina/task_diagnostics.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DreaminaLogScan, ReadsTheNewest24FilesForTheTasksWord) {
  test::ScratchDir dir;
  // 30 dated files; only the 24 greatest names are read, greatest first.
  for (int day = 1; day <= 30; ++day) {
    test::write_file(dir / fmt::format("dreamina.log.2026-11-{:02}", day),
                     fmt::format("x submit_id=X day={}\n", day));
  }
  test::write_file(dir / "dreamina.log.", "submit_id=X not a log file\n");
  fs::create_directories(dir / "dreamina.log.9999-folder");
  // Both names sort above the dated ones, as 9 is greater than 2. Were the link read it would be
  // the first entry, and a counted folder would leave only 23 files.
  fs::create_symlink(dir / "dreamina.log.2026-11-30", dir / "dreamina.log.9999-link");
  const json scan = read_dreamina_logs(dir.path(), "X");
  ASSERT_EQ(scan["entries"].size(), 24u);
  EXPECT_EQ(scan["entries"][0],
            json({{"file", "dreamina.log.2026-11-30"}, {"message", "x submit_id=X day=30"}}));
  // Days 30 down to 7 make 24 files.
  EXPECT_EQ(scan["entries"][23]["file"], "dreamina.log.2026-11-07");
  // Six files were left out, yet the flag stays false: here it does not tell of skipped files.
  EXPECT_EQ(scan["limit_reached"], false);
  EXPECT_EQ(scan["scan_limit"], "最近 24 个日志文件，每个末尾 512 KiB");
}

TEST(DreaminaLogScan, MatchesTheWholeWordAndRedacts) {
  test::ScratchDir dir;
  test::write_file(
      dir / "dreamina.log.1",
      "a submit_id=X, comma\n"
      "b submit_id=XY longer\n"
      "c submit_id=X [QueryResult] history: {\"status\":\"ok\",\"image_url\":\"u\"}\r\n"
      "d submit_id=X [QueryResult] history: not json https://h/x\n"
      "e\tsubmit_id=X AUTHORIZATION: secret\n");
  const json scan = read_dreamina_logs(dir.path(), "X");
  // Line a is no hit because the comma belongs to its word, and line b's id is longer. In line c
  // the text after the history mark parses as JSON, so it becomes an object; in line d it does
  // not, so the line stays a message.
  EXPECT_EQ(scan["entries"], json::parse(R"([
    {"file":"dreamina.log.1","history":{"image_url":"[已隐藏]","status":"ok"}},
    {"file":"dreamina.log.1","message":"d submit_id=X [QueryResult] history: not json [链接已隐藏]"},
    {"file":"dreamina.log.1","message":"[认证信息已隐藏]"}])"));
  EXPECT_EQ(read_dreamina_logs(dir / "missing", "X")["entries"], json::array());
}

TEST(DreaminaLogScan, StopsAt60EntriesAndReadsOnlyTheTail) {
  test::ScratchDir dir;
  std::string many;
  for (int i = 0; i < 70; ++i) many += "submit_id=X line\n";
  test::write_file(dir / "dreamina.log.2", many);
  json scan = read_dreamina_logs(dir.path(), "X");
  EXPECT_EQ(scan["entries"].size(), 60u);
  EXPECT_EQ(scan["limit_reached"], true);
  EXPECT_FALSE(scan.contains("scan_limit"));

  // A hit before the last 512 KiB is not seen.
  test::write_file(dir / "dreamina.log.2", "submit_id=X early\n" + std::string(kLogTailBytes, '.') +
                                               "\nsubmit_id=X late\n");
  // The dots alone are as long as the tail, so the late line moves the window's start into the
  // dots and the early line falls outside it.
  scan = read_dreamina_logs(dir.path(), "X");
  ASSERT_EQ(scan["entries"].size(), 1u);
  EXPECT_EQ(scan["entries"][0]["message"], "submit_id=X late");
}

}  // namespace
}  // namespace qv::providers::dreamina
