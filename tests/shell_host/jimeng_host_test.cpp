// Dreamina generation end to end: qv-test-host with the fake Dreamina CLI behind the real
// launcher, calls over loopback HTTP, events from /events and the library read with sqlite3.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "media/media_test_util.h"
#include "platform/process.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives generation jobs from the command down to the library's rows, with a fake CLI in place of
// the real one. The scratch folder joins the two sides: the scenario file says what the fake
// answers, the record file collects how it was called, and the environment points the host's child
// processes at both. A test therefore writes its scenario before it starts a host. One test lets a
// picture job and a video job finish; the other kills the host during a poll and starts a second
// one on the same folder, so that both runs add to one record.
class JimengHostTest : public ::testing::Test {
 protected:
  // TMPDIR gets a folder of its own, so that leftover downloads can be seen by checking that it is
  // empty. It is created here because fs::is_empty throws on a missing path; calling this again
  // for a second host does no harm.
  std::map<std::string, std::optional<std::string>> env() const {
    fs::create_directories(dir_ / "tmp");
    return {{"QUORVELLE_DREAMINA_BINARY", test::fake_dreamina_path().string()},
            {"FAKE_DREAMINA_SCENARIO", (dir_ / "scenario.json").string()},
            {"FAKE_DREAMINA_RECORD", record_.string()},
            {"TMPDIR", (dir_ / "tmp").string()},
            {"QUORVELLE_LOG", "warn"}};
  }
  void scenario(const json& answers) const {
    test::write_file(dir_ / "scenario.json", answers.dump());
  }
  // The file is read afresh on each call, so a caller can poll it while the CLI is still adding
  // lines. Before the first CLI run there is no file, and the result is simply empty.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }
  static std::string sql(const fs::path& db, const std::string& query) {
    return test::run_sqlite(db, query);
  }

  // This member must stay before record_, whose initial value is built from it.
  test::ScratchDir dir_;
  fs::path record_ = dir_ / "record.jsonl";
};

TEST_F(JimengHostTest, PicturesAndAVideoBecomeAssetsOnTheCanvasAndAnUnknownTaskIsReported) {
  const fs::path a = test::write_photo(dir_ / "out" / "a.png", 64, 48, 1, test::ImageFormat::Png);
  const fs::path b = test::write_photo(dir_ / "out" / "b.png", 48, 64, 2, test::ImageFormat::Png);
  const fs::path clip =
      qv::testing::make_media(dir_ / "out" / "clip.mp4", qv::testing::h264_args(64, 36, 1.0));
  const json querying = {{"stdout", R"({"gen_status":"querying"})"}};
  // Each command has a list of answers, used up in order. The picture job takes the first query
  // answer with both files; the video job takes the other three, two still querying and then a
  // success with the clip. The listing names IMG-1, which belongs to a job of this library, and
  // LEFT-1, which does not.
  scenario({{"text2image", {{{"stdout", R"({"submit_id":"IMG-1","gen_status":"querying"})"}}}},
            {"text2video", {{{"stdout", R"({"submit_id":"VID-1"})"}}}},
            {"query_result",
             {{{"files", {{"a.png", {{"copy", a.string()}}}, {"b.png", {{"copy", b.string()}}}}}},
              querying,
              querying,
              {{"stdout", R"({"gen_status":"success"})"},
               {"files", {{"clip.mp4", {{"copy", clip.string()}}}}}}}},
            {"list_task",
             {{{"stdout", json::array({{{"submit_id", "IMG-1"},
                                        {"gen_status", "success"},
                                        {"gen_task_type", "text2image"}},
                                       {{"submit_id", "LEFT-1"},
                                        {"gen_status", "success"},
                                        {"gen_task_type", "text2image"},
                                        {"prompt", "留下的猫"}}})
                              .dump()}}}}});

  test::TestHost host(dir_.path(), env());
  test::HostEvents events(host);
  const std::string project = test::project_with_thread(host, "即梦");
  const fs::path db = test::library_db(host);

  // The call returns once the job has ended, so the status and the assets can be read right after
  // it without waiting.
  const json image = host.invoke("codex_create_image", {{"prompt", "两只猫"},
                                                        {"referenceImages", json::array()},
                                                        {"projectId", project},
                                                        {"threadId", "T"},
                                                        {"jobId", "JI"},
                                                        {"count", 2},
                                                        {"provider", "jimeng"}});
  EXPECT_EQ(image, "JI") << host.output();
  EXPECT_EQ(sql(db, "SELECT status||'|'||provider FROM task_queue WHERE id='JI';"),
            "done|jimeng\n");
  // MIN folds the group into one row beside the count; the session id stored with an asset is the
  // submit id the CLI gave.
  EXPECT_EQ(sql(db,
                "SELECT COUNT(*)||'|'||MIN(source)||'|'||MIN(generation_session_id) FROM "
                "assets WHERE ext='png';"),
            "2|jimeng|IMG-1\n");
  // The picture job was submitted first, so record 0 is its submit; the recorded arguments start
  // at the subcommand, not at the program's name.
  const auto argv = records().at(0)["argv"];
  EXPECT_EQ(argv.at(0), "text2image");
  EXPECT_NE(std::ranges::find(argv, json("--generate_num")), argv.end());
  // The value follows its flag as a separate argument, so the job's count of 2 arrives as the text
  // "2".
  EXPECT_EQ(*(std::ranges::find(argv, json("--generate_num")) + 1), "2");

  const json video = host.invoke("codex_create_image", {{"prompt", "海浪"},
                                                        {"referenceImages", json::array()},
                                                        {"media", "video"},
                                                        {"videoOptions",
                                                         {{"kind", "text2video"},
                                                          {"model_version", "seedance2.0"},
                                                          {"duration", 5},
                                                          {"video_resolution", "720p"}}},
                                                        {"projectId", project},
                                                        {"threadId", "T"},
                                                        {"jobId", "JV"},
                                                        {"provider", "jimeng"}});
  EXPECT_EQ(video, "JV") << host.output();
  EXPECT_EQ(sql(db, "SELECT status FROM task_queue WHERE id='JV';"), "done\n");
  EXPECT_EQ(sql(db,
                "SELECT COUNT(*)||'|'||MIN(generation_session_id) FROM assets WHERE "
                "ext='mp4';"),
            "1|VID-1\n");
  // Every result is linked to the project and placed on its canvas.
  EXPECT_EQ(sql(db, "SELECT COUNT(*) FROM project_assets WHERE project_id='" + project + "';"),
            "3\n");
  // DISTINCT counts assets rather than nodes: two pictures and one video make 3.
  EXPECT_EQ(sql(db, "SELECT COUNT(DISTINCT asset_id) FROM canvas_nodes WHERE project_id='" +
                        project + "';"),
            "3\n");
  // The download folders went once their files were recorded.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // The scan reports what the listing holds beyond the tasks of this library.
  ASSERT_TRUE(events.read_until([](const std::vector<json>& e) {
    const auto is = [](const char* name, const char* kind) {
      // The captures are copies because the returned predicate outlives the call that made it. The
      // name is compared first, so the payload of other events is not looked into; a null kind
      // accepts any payload.
      return [=](const json& x) {
        return x["event"] == name && (kind == nullptr || x["payload"]["kind"] == kind);
      };
    };
    // The scan runs apart from the two calls, so its event may come before or after theirs. The
    // wait ends only when it and one "done" for each job have been seen.
    return std::ranges::any_of(e, is("codex://jimeng-orphans", nullptr)) &&
           std::ranges::count_if(e, is("codex://chunk", "done")) == 2;
  })) << host.output();
  json orphans;
  std::string orphans_text;
  std::vector<std::string> chunks;
  // Events and their raw texts share an index. The text is kept because a parsed json object sorts
  // its keys and so loses the order in which the members were sent.
  for (std::size_t i = 0; i < events.events().size(); ++i) {
    const json& e = events.events()[i];
    if (e["event"] == "codex://jimeng-orphans") {
      orphans = e["payload"];
      orphans_text = events.texts()[i];
    }
    if (e["event"] == "codex://chunk") chunks.push_back(e["payload"]["kind"]);
  }
  // This compares values whatever the order of members, and it shows that IMG-1 was left out.
  EXPECT_EQ(orphans, json::parse(R"([{"submit_id":"LEFT-1","prompt":"留下的猫",)"
                                 R"("gen_task_type":"text2image","gen_status":"success"}])"));
  // The record's members arrive in their own order.
  EXPECT_NE(orphans_text.find(R"([{"submit_id":"LEFT-1","prompt":"留下的猫",)"
                              R"("gen_task_type":"text2image","gen_status":"success"}])"),
            std::string::npos)
      << orphans_text;
  EXPECT_EQ(std::ranges::count(chunks, "submit"), 2);
  EXPECT_EQ(std::ranges::count(chunks, "done"), 2);
  EXPECT_EQ(records().size(), 7u);  // two submits, four queries, one listing
}

// The program killed with SIGKILL while the CLI polls for the pictures leaves neither the CLI
// nor its launcher; the next start resumes the job by its submit id and submits nothing again.
TEST_F(JimengHostTest, AKilledProgramLeavesNoCliBehindAndTheNextStartResumesTheJob) {
  const fs::path a = test::write_photo(dir_ / "out" / "a.png", 64, 48, 1, test::ImageFormat::Png);
  // The first query hangs, which keeps the CLI alive for the kill; the second answer is there for
  // the host started afterwards and delivers the picture.
  scenario({{"text2image", {{{"stdout", R"({"submit_id":"IMG-K"})"}}}},
            {"query_result", {{{"hang", true}}, {{"files", {{"a.png", {{"copy", a.string()}}}}}}}},
            {"list_task", {{{"stdout", "[]"}}}}});
  const fs::path data = dir_ / "data";
  fs::path db;
  {
    test::TestHost host(dir_.path(), env());
    const std::string project = test::project_with_thread(host, "即梦");
    db = test::library_db(host);
    // The call is started without waiting for its reply, which cannot come while the query hangs.
    auto call = host.start_invoke("codex_create_image", {{"prompt", "猫"},
                                                         {"referenceImages", json::array()},
                                                         {"projectId", project},
                                                         {"threadId", "T"},
                                                         {"jobId", "JK"},
                                                         {"provider", "jimeng"}});
    // The start-up listing of orphans may run before or after the poll: wait for the poll.
    const auto polling = [&]() -> std::optional<json> {
      for (const auto& r : records())
        if (r["key"] == "query_result") return r;
      return std::nullopt;
    };
    ASSERT_TRUE(test::eventually([&] { return polling().has_value(); })) << host.output();
    // The launcher runs from the data folder's runtime.
    ASSERT_TRUE(test::process_runs_from(data));
    // SIGKILL cannot be caught, so the host has no chance to stop its children itself.
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    call.wait();
    // No second host runs yet, so the first query on record is still the hung one and its pid is
    // that of the CLI to look for.
    const int poll_pid = (*polling())["pid"].get<int>();
    // The children end some time after the host, hence the repeated checks here and for the
    // launcher.
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(poll_pid); }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_runs_from(data); }));
  }
  // With no host alive, this is the state left on disk, from which the next start has to pick up
  // the job.
  EXPECT_EQ(sql(db, "SELECT status FROM task_queue WHERE id='JK';"), "running\n");

  test::TestHost again(dir_.path(), env());
  // No command is sent to the second host: starting it is enough to bring the job to its end.
  EXPECT_TRUE(test::eventually([&] {
    return sql(db, "SELECT status FROM task_queue WHERE id='JK';") == "done\n";
  })) << again.output();
  // The single asset carries the submit id handed out in the first run.
  EXPECT_EQ(sql(db, "SELECT COUNT(*)||'|'||MIN(generation_session_id) FROM assets;"), "1|IMG-K\n");
  std::vector<std::string> keys;
  for (const auto& r : records()) keys.push_back(r["key"]);
  // The record covers both runs: one submit in all, and two queries, the hung one and the one
  // after the restart.
  EXPECT_EQ(std::ranges::count(keys, "text2image"), 1);
  EXPECT_EQ(std::ranges::count(keys, "query_result"), 2);
}

}  // namespace
}  // namespace qv::shell
