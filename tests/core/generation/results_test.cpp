/*
 * Records generated files into a scratch library and checks the assets, project memberships,
 * conversation links and metadata records this leaves in the database, then the work launched
 * around a recording and the canvas status updates. A test makes real files in a download folder,
 * names them in a request, hands that to the recording or launching call, and compares SQL results
 * and the calls the host has noted. A successful recording removes a download folder that lies in
 * the temporary folder, so each such run needs a folder of its own. The launch tests reuse the
 * same library and data folder, adding a runtime and a recording host.
 */
#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/providers.h"
#include "common/python_oracle.h"
#include "common/scoped_env.h"
#include "core/canvas/generation_projection.h"
#include "core/generation/generation_results.h"
#include "core/generation/task_store.h"
#include "platform/process.h"

namespace qv::core::generation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::kProviders;

class Results : public ::testing::Test {
 protected:
  // Generated files of a project go to its folder of the data folder, as after setup.
  Results() {
    // This has to happen in the constructor and not in SetUp(): Launch copies the pointer into its
    // context while its members are being initialised, which is before SetUp() runs.
    data_folder = std::make_shared<file_workspace::FileWorkspaceState>(
        scratch / "file-workspace.json", scratch / "QuorvelleLibrary",
        file_workspace::FileWorkspaceConfig{});
  }
  void SetUp() override {
    // The project comes first because the thread is added to it. Recording refuses a project that
    // does not exist, so requests naming "P" depend on this row.
    lib.add_project("P");
    lib.add_thread("P", "T");
  }
  // A download folder inside the system's temporary folder, as a provider makes one.
  fs::path download(const std::vector<std::string>& names) {
    // The counter gives each call a new folder, dl-1, then dl-2, so a folder removed by one
    // recording is never handed out again.
    const fs::path dir = scratch / ("dl-" + std::to_string(++downloads_));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The match is exact, so a name ending in ".MP4" would get a picture's content. A test that
      // wants that spelling makes ".mp4" and renames it.
      if (names[i].ends_with(".mp4")) {
        write_video(dir / names[i]);
      } else {
        // The index is passed on, so a.png and b.png of one call do not ask for the same picture.
        qv::test::write_photo(dir / names[i], 48, 48, static_cast<int>(i),
                              qv::test::ImageFormat::Png);
      }
    }
    return dir;
  }
  // Has ffmpeg encode one second of its built-in test pattern, 64x48 at 10 frames a second. The
  // program must be installed, or the tests that use a video fail.
  void write_video(const fs::path& path) {
    platform::ProcessOptions o;
    o.program = "ffmpeg";
    o.args = {"-v",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=64x48:rate=10:duration=1",
              "-pix_fmt",
              "yuv420p",
              path.string()};
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(120);
    auto r = platform::run_process(o, limits);
    // ASSERT_TRUE returns from this helper only, which is why it is a void function of its own.
    // After a failed encode the test is marked failed but its body carries on.
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : format_app_error(r.error()));
  }
  // Fills in project, session, conversation and thread together, so a test takes away the link it
  // wants missing. The folder of the files is also the folder to be removed afterwards.
  GeneratedAssetsRequest request(const fs::path& dir, const std::vector<std::string>& names) {
    GeneratedAssetsRequest r;
    for (const auto& n : names) r.files.push_back(dir / n);
    r.temp_dir = dir;
    r.job.provider = "jimeng";
    r.job.prompt = "海边的猫";
    r.job.references = {"/ref/a.png"};
    r.job.reference_node_ids = {std::nullopt};
    r.job.project_id = "P";
    r.session_id = "S";
    r.job.conversation_id = "C";
    r.job.thread_id = "T";
    r.job.id = "J";
    r.job.turn_key = "K";
    r.submit_id = "SUB";
    return r;
  }
  std::string text(const std::string& sql) {
    auto conn = lib.db().lock();
    return conn.query_value<std::string>(sql).value_or("<none>");
  }

  qv::test::ScratchDir scratch;
  qv::test::TestLibrary lib;
  std::shared_ptr<file_workspace::FileWorkspaceState> data_folder;
  int downloads_ = 0;
};

TEST_F(Results, FilesBecomeAssetsWithOneIdenticalRecordEach) {
  const fs::path dir = download({"a.png", "b.png"});
  auto r = request(dir, {"a.png", "b.png"});
  r.job.visual_profile = visual_profile::read_capsule_value(qv::test::sample_capsule("VP", 3));
  auto assets = record_generated_assets(lib.db(), lib.paths(), data_folder.get(), kProviders, r);
  ASSERT_TRUE(assets) << format_app_error(assets.error());
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE source='jimeng' AND "
                      "generation_session_id='S'"),
            2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id='P'"), 2);
  EXPECT_EQ(text("SELECT conversation_id FROM generation_conversations WHERE session_id='S'"), "C");
  EXPECT_EQ(lib.count("SELECT COUNT(DISTINCT id) FROM analyses WHERE kind='generation_meta' AND "
                      "provider='jimeng'"),
            2);
  // Two records with different ids but one distinct payload: the files of one request share the
  // same text.
  EXPECT_EQ(lib.count("SELECT COUNT(DISTINCT payload) FROM analyses"), 1);
  const std::string payload = text("SELECT payload FROM analyses LIMIT 1");
  // The stored text can be rebuilt from the request alone, so nothing about the single asset goes
  // into it.
  EXPECT_EQ(payload, generation_meta_text(r).value());

  const json meta = json::parse(payload);
  EXPECT_EQ(meta.size(), 20u);
  EXPECT_EQ(meta["media_type"], meta["media"]);
  // visual_profile is the short form with hash, id and version. The whole capsule stands beside it
  // under its own key, checked next.
  EXPECT_EQ(meta["visual_profile"].dump(),
            R"({"hash":")" + std::string(64, 'a') + R"(","profile_id":"VP","version":3})");
  EXPECT_TRUE(payload.find(R"("visual_profile_capsule":{"avoid":[],"contentThemes":)") !=
              std::string::npos);
  EXPECT_FALSE(meta.contains("project_id"));

  // Python parses the payload and writes it again with sorted keys, no spaces and unescaped
  // Chinese; the result must match byte for byte. Without python3 this part is skipped.
  if (qv::test::have_python3()) {
    EXPECT_EQ(qv::test::run_python3("import json,sys\nt=sys.stdin.read()\n"
                                    "sys.stdout.write(json.dumps(json.loads(t),sort_keys=True,"
                                    "separators=(',',':'),ensure_ascii=False))",
                                    payload),
              payload);
  }
}

TEST_F(Results, OptionalLinksFollowWhatTheRequestHas) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool project, session, conversation;
    int assets, members, links, records;
  };
  // The three flags say what the request keeps, and the four numbers are the expected rows. A
  // conversation link needs both session and conversation, so either one alone gives 0. It does
  // not need files: the first case has none and still gets its link.
  const Case cases[] = {
      {"no files", {}, true, true, true, 0, 0, 1, 0},
      {"no project", {"a.png"}, false, true, true, 1, 0, 1, 1},
      {"session only", {"a.png"}, true, true, false, 1, 1, 0, 1},
      {"conversation only", {"a.png"}, true, false, true, 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    // The checks count whole tables, so the rows of the case before have to go. Assets are deleted
    // after the analyses and memberships made for them.
    lib.exec(
        "DELETE FROM analyses; DELETE FROM project_assets; DELETE FROM assets; "
        "DELETE FROM generation_conversations");
    const fs::path dir = download(c.files);
    auto r = request(dir, c.files);
    if (!c.project) r.job.project_id = std::nullopt;
    if (!c.session) r.session_id = std::nullopt;
    if (!c.conversation) r.job.conversation_id = std::nullopt;
    auto assets = record_generated_assets(lib.db(), lib.paths(), data_folder.get(), kProviders, r);
    ASSERT_TRUE(assets) << c.name << ": " << format_app_error(assets.error());
    EXPECT_EQ(static_cast<int>(assets->size()), c.assets) << c.name;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), c.members) << c.name;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations"), c.links) << c.name;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), c.records) << c.name;
    // Holds for the first case as well, where the folder was made but never had a file in it.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
  }
}

TEST_F(Results, AVanishedProjectStopsBeforeAnythingIsWritten) {
  const fs::path dir = download({"a.png"});
  auto r = request(dir, {"a.png"});
  r.job.project_id = "gone";
  auto assets = record_generated_assets(lib.db(), lib.paths(), data_folder.get(), kProviders, r);
  ASSERT_FALSE(assets);
  EXPECT_EQ(format_app_error(assets.error()), "目标项目已不存在");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  // A refused recording leaves the download in place, so the generated file is not lost.
  EXPECT_TRUE(fs::exists(dir / "a.png"));
}

TEST_F(Results, OnlyARealFolderInsideTheTemporaryFolderIsRemoved) {
  fs::create_directories(scratch / "tmp");
  // The scratch folder itself lies in the system's temporary folder. Pointing TMPDIR at a
  // subfolder is what makes "elsewhere" count as outside.
  qv::test::ScopedEnv tmpdir("TMPDIR", (scratch / "tmp").c_str());
  const fs::path outside = scratch / "elsewhere";
  qv::test::write_photo(outside / "a.png", 48, 48, 0, qv::test::ImageFormat::Png);
  const fs::path inside_link = scratch / "tmp" / "link";
  fs::create_directory_symlink(outside, inside_link);
  const fs::path tmp_root = scratch / "tmp";
  // Three folders that must stay: one outside, a link inside that leads outside, and the temporary
  // folder itself. The file is read from "elsewhere" each time, so the recording succeeds and only
  // the removal is put to the test.
  for (const fs::path& kept : {outside, inside_link, tmp_root}) {
    auto r = request(outside, {"a.png"});
    r.temp_dir = kept;
    ASSERT_TRUE(record_generated_assets(lib.db(), lib.paths(), data_folder.get(), kProviders, r));
    // For the link this shows that the removal did not follow it and empty the folder behind it.
    EXPECT_TRUE(fs::exists(outside / "a.png")) << kept;
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // The opposite case: a real folder below the temporary one does go, so the checks above cannot
  // pass merely because nothing is ever removed.
  const fs::path inside = scratch / "tmp" / "download";
  qv::test::write_photo(inside / "a.png", 48, 48, 1, qv::test::ImageFormat::Png);
  auto r = request(inside, {"a.png"});
  ASSERT_TRUE(record_generated_assets(lib.db(), lib.paths(), data_folder.get(), kProviders, r));
  EXPECT_FALSE(fs::exists(inside));
}

TEST(ResultLabels, ProviderLabelAndMediaKind) {
  // "quorvelle-clou" is one letter short of a known name and falls back to "codex", as the empty
  // name does, so a near match is not enough.
  const std::pair<const char*, const char*> labels[] = {
      {"dreamina", "jimeng"},
      {"jimeng", "jimeng"},
      {"quorvelle-cloud", "quorvelle-cloud"},
      {"quorvelle-cloud-video", "quorvelle-cloud"},
      {"quorvelle-clou", "codex"},
      {"codex", "codex"},
      {"", "codex"},
  };
  for (auto [provider, label] : labels)
    EXPECT_EQ(provider_label(kProviders, provider), label) << provider;
  // One video makes the whole list a video, and the case of the extension does not matter.
  EXPECT_EQ(media_kind_of({"/a/x.png", "/a/y.MP4"}), "video");
  // Neither name has an extension: "mp4" has no dot, and in ".mov" the leading dot begins a hidden
  // file's name.
  EXPECT_EQ(media_kind_of({"/a/x.png", "/a/mp4", "/a/.mov"}), "image");
  EXPECT_EQ(media_kind_of({}), "image");
}

class Launch : public Results {
 protected:
  // Members are initialised in the order they are declared, so the runtime and the host have to
  // stay above the context that is built from them.
  Runtime rt{2, 2};
  std::shared_ptr<qv::test::RecordingHost> host = std::make_shared<qv::test::RecordingHost>();
  GenerationContext ctx = with_data_folder(qv::test::test_generation_context(lib, rt, host));

  GenerationContext with_data_folder(GenerationContext c) {
    c.data_folder = data_folder;
    return c;
  }
  // A resumed job's outputs: the job as the resumption holds it, which carries no canvas nodes,
  // ratio or video options of its own.
  GeneratedAssetsRequest outcome(const fs::path& dir, const std::vector<std::string>& names) {
    GeneratedAssetsRequest o;
    for (const auto& n : names) o.files.push_back(dir / n);
    o.temp_dir = dir;
    o.job.prompt = "p";
    o.job.provider = "quorvelle-cloud-video";
    o.submit_id = "CLOUD-1";
    o.job.id = "J";
    o.session_id = "S";
    return o;
  }
};

TEST_F(Launch, CloudVideoIsConfirmedAndOnlyPicturesAreNamed) {
  const fs::path dir = download({"a.png", "b.png", "c.mp4"});
  // Renamed after encoding because download() knows only the lower-case ending. The launch must
  // still see a video here.
  fs::rename(dir / "c.mp4", dir / "c.MP4");
  auto assets = qv::test::run_task(
      rt, launch_auto_name_generation(ctx, outcome(dir, {"a.png", "b.png", "c.MP4"})));
  ASSERT_TRUE(assets) << format_app_error(assets.error());
  ASSERT_EQ(assets->size(), 3u);
  EXPECT_EQ(host->acknowledged(), (std::vector<std::string>{"CLOUD-1"}));
  // The ids are compared in the order of the returned assets, and the third one, the video, is
  // missing from the list.
  EXPECT_EQ(host->named(), (std::vector<std::string>{(*assets)[0].id, (*assets)[1].id}));
  // A single distinct value for three records: the two pictures also carry "video", since the kind
  // is worked out for the request as a whole.
  EXPECT_EQ(text("SELECT DISTINCT json_extract(payload,'$.media') FROM analyses"), "video");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE source='quorvelle-cloud'"), 3);
}

TEST_F(Launch, StoredJobGivesNodesRatioAndVideoOptions) {
  // Cloud images: nothing to confirm.
  GenJob job = qv::test::make_job("J", 100);
  job.reference_node_ids = {"n1", std::nullopt};
  job.ratio = "3:4";
  job.video_options = json{{"duration", 5}};
  // The row has the id "J", the same as the job in outcome(), and that is how the launch finds
  // these values.
  ASSERT_TRUE(upsert_generation_job(lib.db(), job));
  const fs::path dir = download({"a.png"});
  auto assets = qv::test::run_task(rt, launch_auto_name_generation(ctx, outcome(dir, {"a.png"})));
  ASSERT_TRUE(assets) << format_app_error(assets.error());
  // The provider is still the cloud video one, but the only output is a picture, so the kind of
  // the files decides about confirming.
  EXPECT_TRUE(host->acknowledged().empty());
  EXPECT_EQ(host->named().size(), 1u);
  const json meta = json::parse(text("SELECT payload FROM analyses"));
  EXPECT_EQ(meta["reference_node_ids"], json::parse(R"(["n1",null])"));
  EXPECT_EQ(meta["ratio"], "3:4");
  EXPECT_EQ(meta["video_options"], json::parse(R"({"duration":5})"));

  // No row: empty node ids, no ratio, no options; not an error.
  lib.exec("DELETE FROM analyses");
  const fs::path dir2 = download({"b.png"});
  auto o = outcome(dir2, {"b.png"});
  o.job.id = "no-such-job";
  o.job.provider = "dreamina";
  ASSERT_TRUE(qv::test::run_task(rt, launch_auto_name_generation(ctx, o)));
  const json meta2 = json::parse(text("SELECT payload FROM analyses"));
  EXPECT_EQ(meta2["reference_node_ids"], json::array());
  EXPECT_TRUE(meta2["ratio"].is_null());
  // The record keeps the provider's name as the job gave it, while the asset's source is the label
  // made from it: "dreamina" here, "jimeng" there.
  EXPECT_EQ(meta2["provider"], "dreamina");
  EXPECT_EQ(text("SELECT source FROM assets ORDER BY rowid DESC LIMIT 1"), "jimeng");
}

TEST_F(Launch, AFailedRecordingNamesAndConfirmsNothing) {
  const fs::path dir = download({"a.mp4"});
  auto o = outcome(dir, {"a.mp4"});
  // Apart from this the outcome is a cloud video with a submit id, which would be confirmed, so
  // the empty lists below come from the failed recording.
  o.job.project_id = "gone";
  auto assets = qv::test::run_task(rt, launch_auto_name_generation(ctx, o));
  ASSERT_FALSE(assets);
  EXPECT_EQ(format_app_error(assets.error()), "目标项目已不存在");
  EXPECT_TRUE(host->acknowledged().empty());
  EXPECT_TRUE(host->named().empty());
}

TEST_F(Launch, CanvasStatusFollowsTheJobAndThePagesAreAlwaysTold) {
  GenJob job = qv::test::make_job("J", 100);
  job.project_id = "P";
  job.thread_id = "T";
  job.turn_key = "K";
  // Puts the turn's prompt node on the canvas first; the update below needs a node whose status it
  // can change.
  qv::test::project_turn(lib.db(), job);

  update_creative_graph_for_job(ctx, job, "querying", "SUB");
  EXPECT_EQ(text("SELECT json_extract(payload_json,'$.status')||'|'||"
                 "json_extract(payload_json,'$.provider_session_id') FROM canvas_nodes WHERE "
                 "kind='prompt'"),
            "querying|SUB");
  ASSERT_EQ(host->payloads("creative://changed").size(), 1u);
  // The submit id goes to the canvas node but is not part of the event.
  EXPECT_EQ(host->payloads("creative://changed")[0].dump(),
            R"({"jobId":"J","projectId":"P","status":"querying","threadId":"T","turnKey":"K"})");

  // No turn key, no project, no thread, or an agent's job: nothing at all.
  for (int i = 0; i < 4; ++i) {
    // Each round starts from a fresh copy of the complete job and spoils one thing, so a single
    // missing condition must be enough to stop the update.
    GenJob other = job;
    if (i == 0) other.turn_key = std::nullopt;
    if (i == 1) other.project_id = std::nullopt;
    if (i == 2) other.thread_id = std::nullopt;
    if (i == 3) other.internal_agent = true;
    update_creative_graph_for_job(ctx, other, "failed", std::nullopt);
  }
  EXPECT_EQ(host->payloads("creative://changed").size(), 1u);

  // A canvas that cannot be updated still gives the event with the status handed in.
  lib.exec("DROP TABLE canvas_nodes");
  update_creative_graph_for_job(ctx, job, "failed", std::nullopt);
  ASSERT_EQ(host->payloads("creative://changed").size(), 2u);
  EXPECT_EQ(host->payloads("creative://changed")[1]["status"], "failed");
}

}  // namespace
}  // namespace qv::core::generation
