#include "providers/dreamina/orphan_scan.h"

#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/scoped_env.h"
#include "core/generation/task_store.h"
#include "providers/dreamina/dreamina_cli.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::test::ScopedEnv;

const fs::path kFakeCli = fs::path(QV_SOURCE_DIR) / "tests/fakes/dreamina/dreamina";

// The prompt is derived from the id, so an expected record can be told from its id alone. The
// defaults describe a finished image task, which the scan reports when its id is unknown.
json task(const std::string& id, const std::string& type = "text2image",
          const std::string& status = "success") {
  return {
      {"submit_id", id}, {"gen_task_type", type}, {"gen_status", status}, {"prompt", "p-" + id}};
}

// Members are initialised in the order they are declared. The library comes first because the
// application folder and the fake's files lie in its folder, and the launcher can be installed
// only once app_data has its value.
class OrphanScan : public ::testing::Test {
 protected:
  // The fake prints `out` and `err` (its exit code comes from FAKE_DREAMINA_EXIT).
  void answer(const std::string& out, const std::string& err = "") {
    qv::test::write_file(lib.dir() / "stdout", out);
    qv::test::write_file(lib.dir() / "stderr", err);
  }
  // Runs one scan to its end before reading the host, so an empty result means that no event was
  // sent.
  std::vector<json> scans() {
    qv::test::run_task(rt, scan_dreamina_orphans(ctx, app_data));
    return host->payloads("codex://jimeng-orphans");
  }

  qv::test::TestLibrary lib;
  Runtime rt{2, 2};
  std::shared_ptr<qv::test::RecordingHost> host = std::make_shared<qv::test::RecordingHost>();
  core::generation::GenerationContext ctx = qv::test::test_generation_context(lib, rt, host);
  fs::path app_data = lib.dir() / "appdata";
  fs::path launcher = qv::test::install_cli_launcher(app_data);
  ScopedEnv cli{kDreaminaBinaryEnv, kFakeCli.c_str()};
  ScopedEnv out{"FAKE_DREAMINA_STDOUT_FILE", (lib.dir() / "stdout").c_str()};
  ScopedEnv err{"FAKE_DREAMINA_STDERR_FILE", (lib.dir() / "stderr").c_str()};
  ScopedEnv record{"FAKE_DREAMINA_RECORD", (lib.dir() / "record.json").c_str()};
};

TEST_F(OrphanScan, TheCliIsAskedForTwentyTasksInItsPrivateProfile) {
  answer("");
  auto output = run_list_task(kFakeCli, app_data, std::chrono::seconds(60));
  ASSERT_TRUE(output) << format_app_error(output.error());
  // The fake writes down its arguments and environment; the checks below read what the CLI
  // received, not what the caller meant to pass.
  const json rec = json::parse(qv::test::read_file(lib.dir() / "record.json"));
  EXPECT_EQ(rec["argv"], json::parse(R"(["list_task","--limit","20"])"));
  const std::string profile = (app_data / "cli-profiles" / "dreamina").string();
  EXPECT_EQ(rec["env"]["HOME"], profile);
  EXPECT_EQ(rec["env"]["XDG_CONFIG_HOME"], profile + "/.config");
  // The launcher's isolation set-up made the folders before the CLI ran.
  for (const char* folder : {"", "/.config", "/.local/share"}) {
    EXPECT_TRUE(fs::is_directory(profile + folder)) << folder;
  }
  EXPECT_EQ(rec["env"]["QUORVELLE_DREAMINA_REGISTRY"], "Software\\Quorvelle\\CliAuth\\Dreamina");
}

TEST_F(OrphanScan, FailedRunsBecomeJimengErrors) {
  // 400 characters of standard error, with white space around: the first 300 after trimming.
  std::string long_err = "\n  ";
  // Each round adds two characters but four bytes, so the text is 400 characters and 800 bytes
  // long. The expected cut of 150 rounds is 300 characters or 600 bytes: the limit counts
  // characters, and none is split.
  for (int i = 0; i < 200; ++i) long_err += "错e";
  long_err += "  \n";
  answer("", long_err);
  ScopedEnv exit_code("FAKE_DREAMINA_EXIT", "3");
  auto failed = run_list_task(kFakeCli, app_data, std::chrono::seconds(60));
  ASSERT_FALSE(failed);
  std::string cut;
  for (int i = 0; i < 150; ++i) cut += "错e";
  EXPECT_EQ(format_app_error(failed.error()),
            "即梦: dreamina list_task 退出 exit code: 3 | stderr: " + cut);

  {
    // The fake would sleep for 600 seconds against a limit of one. The exit code 3 set above is
    // still in force, but the error names the timeout and its limit instead.
    ScopedEnv slow("FAKE_DREAMINA_SLEEP", "600");
    auto late = run_list_task(kFakeCli, app_data, std::chrono::seconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(format_app_error(late.error()), "即梦: dreamina list_task 超时（1s）");
  }

  // A missing CLI is the launcher's failure to start it; a missing launcher is ours.
  auto missing = run_list_task(lib.dir() / "no-such-cli", app_data, std::chrono::seconds(60));
  // The launcher did start here, so the failure arrives as an ordinary non-zero exit with the
  // launcher's own message on standard error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()),
            "即梦: dreamina list_task 退出 exit code: 125 | stderr: "
            "Quorvelle: cannot start isolated CLI (2)");
  // This comes last because every run above needs the launcher.
  fs::remove(launcher);
  auto no_launcher = run_list_task(kFakeCli, app_data, std::chrono::seconds(60));
  ASSERT_FALSE(no_launcher);
  EXPECT_TRUE(
      format_app_error(no_launcher.error()).starts_with("即梦: 启动 dreamina list_task 失败: "))
      << format_app_error(no_launcher.error());
}

TEST_F(OrphanScan, OutputIsOneDocumentOrJsonLinesAmongJunk) {
  EXPECT_TRUE(read_list_task_output(" \n\t").is_null());
  // A single document is returned as it is, not wrapped in an array; only separate JSON lines are
  // gathered into one.
  EXPECT_EQ(read_list_task_output(R"( {"a":[1]} )"), json::parse(R"({"a":[1]})"));
  // The whole text is not JSON, so each line is tried alone. The two that parse are kept in order,
  // the others are dropped, and the carriage return does no harm.
  EXPECT_EQ(read_list_task_output("Loading...\n{\"a\":1}\r\nWARN x\n[2]\n"),
            json::parse(R"([{"a":1},[2]])"));
  // The byte FF is not valid UTF-8. It becomes the replacement character U+FFFD, whose UTF-8 form
  // is EF BF BD, and does not make the parse fail.
  EXPECT_EQ(read_list_task_output("\"\xff\""), json("\xEF\xBF\xBD"));
}

TEST_F(OrphanScan, UnknownImageTasksAreReportedOnceInTheCliOrder) {
  // Known locally: a failed job's submit id and a generation record's.
  core::generation::GenJob failed = qv::test::make_job("F", 1);
  // The job fails below, yet its submit id must still count as known: the task belongs to this
  // library whatever became of it.
  failed.submit_id = "known-job";
  ASSERT_TRUE(core::generation::upsert_generation_job(lib.db(), failed));
  ASSERT_TRUE(core::generation::mark_task_failed(lib.db(), "F", "x"));
  lib.add_asset_row({.id = "a"});
  qv::test::GenerationMeta meta;
  meta.submit_id = "known-record";
  qv::test::insert_analysis_at(lib.db(), "m", "a", "generation_meta",
                               qv::test::generation_meta_payload(meta), 1);

  const json listing = {
      {"data",
       {{"list",
         {task("n1"), task("known-job"), task("v1", "text2video"),
          task("q1", "image2video", "querying"), task("f1", "text2image", "fail"),
          json::array({task("known-record"), task("n1")})}}}},
      {"meta", {{"submit_id", 1}, {"gen_status", "x"}}},
  };
  // The records lie at different depths, one pair in a nested array. The meta object has a
  // submit_id too, but it is a number and the object must not be taken for a task.
  answer(listing.dump());
  const auto events = scans();
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& o : events[0]) ids.push_back(o["submit_id"]);
  // Two ids are known locally, v1 is a text2video task and f1 has failed, so these drop out. The
  // task q1 stays although it is still querying and makes a video from an image. The id n1 is
  // listed twice and is reported twice: repeats are not merged.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "q1", "n1"}));
  // This comparison ignores the order of members, since json keeps its keys sorted; the check of
  // the raw text below covers the order.
  EXPECT_EQ(events[0][1], json::parse(R"({"gen_status":"querying","gen_task_type":"image2video",
                                          "prompt":"p-q1","submit_id":"q1"})"));
  // Each record's members go out in their own order, not sorted.
  EXPECT_EQ(host->texts("codex://jimeng-orphans").at(0),
            R"([{"submit_id":"n1","prompt":"p-n1","gen_task_type":"text2image",)"
            R"("gen_status":"success"},{"submit_id":"q1","prompt":"p-q1",)"
            R"("gen_task_type":"image2video","gen_status":"querying"},{"submit_id":"n1",)"
            R"("prompt":"p-n1","gen_task_type":"text2image","gen_status":"success"}])");
}

TEST_F(OrphanScan, TwentyUnknownTasksAsJsonLinesMakeOneEvent) {
  // This first line is not JSON, so the output cannot be read as one document and has to go
  // through the line by line reading.
  std::string lines = "dreamina v1 listing\n";
  for (int i = 0; i < 20; ++i) lines += task("t" + std::to_string(i)).dump() + "\n";
  answer(lines);
  const auto events = scans();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 20u);
  EXPECT_EQ(events[0][19]["submit_id"], "t19");
}

TEST_F(OrphanScan, NothingIsSentWhenThereIsNothingToTellOrSomethingFailed) {
  // In the last case the listing holds a task that would be reported, so only the exit code keeps
  // the scan silent.
  const struct {
    const char* name;
    std::string out;
    int code;
  } cases[] = {
      {"empty output", "", 0},
      {"no task records", R"({"data":[]})", 0},
      {"only known or filtered", json::array({task("v", "text2video")}).dump(), 0},
      {"non-zero exit", json::array({task("n")}).dump(), 3},
  };
  for (const auto& c : cases) {
    answer(c.out, "boom");
    ScopedEnv exit_code("FAKE_DREAMINA_EXIT", std::to_string(c.code).c_str());
    EXPECT_TRUE(scans().empty()) << c.name;
  }
  // The exit code variable went out of scope with the loop, so this run of the CLI succeeds and
  // lists an unknown task.
  answer(json::array({task("n")}).dump());
  // Without this table the known ids cannot be read in full. The scan then sends nothing, as it
  // could otherwise report a task the library already has. The library is broken from here on, so
  // this case stays last.
  lib.exec("DROP TABLE analyses");
  EXPECT_TRUE(scans().empty()) << "local submit ids unreadable";
}

TEST_F(OrphanScan, WithoutACliTheScanEndsAtOnce) {
  // The variable that names the CLI is unset, and the home folder and search path point into
  // folders this test never makes, so a CLI installed on the machine is not picked up from them.
  ScopedEnv no_cli(kDreaminaBinaryEnv, nullptr);
  ScopedEnv home("HOME", (lib.dir() / "empty-home").c_str());
  ScopedEnv path("PATH", (lib.dir() / "empty-path").c_str());
  // A delay this long would outlast the test's bound: the scan must not wait before it looks.
  ctx.timings.orphan_scan_delay = std::chrono::hours(1);
  EXPECT_TRUE(scans().empty());
}

// Pins the default values. Thirty image queries ten seconds apart give a picture about five
// minutes to arrive.
TEST(GenerationTimings, TheDesignsWaits) {
  const core::generation::GenerationTimings t;
  EXPECT_EQ(t.orphan_scan_delay, std::chrono::seconds(15));
  EXPECT_EQ(t.list_task_timeout, std::chrono::seconds(180));
  EXPECT_EQ(t.image_query_interval, std::chrono::seconds(10));
  EXPECT_EQ(t.image_query_attempts, 30u);
}

}  // namespace
}  // namespace qv::providers::dreamina
