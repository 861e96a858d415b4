/*
 * Checks cloud_generate_video from its first validation to the downloaded file. A call submits a
 * body, reports the remote id, uploads reference videos to the slots it was given, confirms by
 * sending the same body again, then polls and fetches the result. Most tests script the function's
 * answers directly, while uploads and downloads go over real HTTPS to local fakes; the last group
 * uses the account's signed access instead. A recurring rule is that once a submission has been
 * sent, a failure must not start a second remote job, and a known remote id must already have been
 * reported.
 */
#include "providers/cloud/cloud_video.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cloud/cloud_fixture.h"
#include "cloud/signed_request.h"
#include "common/digest.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "media/media_test_util.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using core::generation::VideoOptions;
using nlohmann::json;

using test::read_file;

// A real 2.2 s video from ffmpeg.
void make_clip(const fs::path& out) {
  // The picture comes from ffmpeg's own generator, so no media file has to be kept with the tests:
  // 2.2 s at 25 frames a second is 55 black frames.
  qv::testing::make_media(
      out, {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=25", "-t", "2.2", "-c:v", "mpeg4"});
}

// The resolution has to agree with the one in the service name that loopback_call sets, here 720p
// in both; a mismatch is refused before anything is sent.
const VideoOptions kOptions{.kind = "multimodal2video",
                            .model_version = "seedance2.0",
                            .duration = 5,
                            .video_resolution = "720p"};

// A 720p call whose function is reached through `access`; result files land in `dir`/tmp,
// the CA of `dir` is trusted and polls do not wait.
CloudVideoCall loopback_call(std::shared_ptr<net::CloudAccess> access, const fs::path& dir) {
  fs::create_directories(dir / "tmp");
  CloudVideoCall call;
  call.client.access = std::move(access);
  // Only the path is set here. The caller's directory must hold the certificate by the time of the
  // first transfer.
  call.client.extra_ca_file = dir / "cert.pem";
  call.client.temp_root = dir / "tmp";
  call.client.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  call.service = "video_seedance25_720p";
  // Accepts every request, so the errors seen in these tests come from the cloud call itself and
  // not from the seam.
  call.rules = [](const core::generation::ProviderRequest&, const VideoOptions&) -> Result<void> {
    return {};
  };
  return call;
}

// Reference files made once: a real 2 s video from ffmpeg (once as .mp4, once as .MOV) and a
// real picture.
class CloudVideoFiles : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Made once per suite because running ffmpeg for each test would be slow. All tests share
    // these files, so one that alters a video has to work on its own copy.
    files_ = new test::ScratchDir();
    make_clip(*files_ / "clip.mp4");
    // The same bytes under an upper-case extension: size and digest are equal, and only the name
    // can lead to a different media type.
    fs::copy_file(*files_ / "clip.mp4", *files_ / "clip.MOV");
    test::write_photo(*files_ / "photo.jpg", 400, 400, 1);
  }
  static void TearDownTestSuite() { delete files_; }
  static inline test::ScratchDir* files_ = nullptr;
};

// Usable only while the suite is set up; before and after that files_ does not point to a
// directory.
std::string ref(const char* name) { return (*CloudVideoFiles::files_ / name).string(); }

// One call's world: the fake backend with its upload slots, an artifact server and the
// function's scripted answers. The tables below make a fresh one per case.
struct VideoRun {
  VideoRun() {
    // The certificate is written first because both servers load it, and the call below trusts the
    // same file.
    test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
    backend.emplace(dir / "cert.pem", dir / "cert.key");
    artifacts.emplace(dir / "cert.pem", dir / "cert.key");
    call = loopback_call(access, dir.path());
    // Replaces the real picture encoding with a fixed value plus the file's name, so a comparison
    // of bodies shows which reference was treated as a picture.
    call.prepare_reference = [](const std::string& path) -> Result<json> {
      return json{{"base64", "QQ=="}, {"mime", "image/jpeg"}, {"of", fs::path(path).filename()}};
    };
    // The outer spaces are deliberate: the body test expects them to arrive untrimmed.
    request.prompt = " a fox ";
    request.references = {ref("clip.mp4")};
    request.request_key = "video-J-T";
  }

  // A finished job whose result file is served over https.
  json succeeded(const std::string& bytes = "mp4 bytes") {
    // Each call replaces what is served at this path, and the size and digest below are computed
    // from the same bytes.
    artifacts->set("/result", test::FakeResponse{.body = bytes});
    return {{"status", "succeeded"},
            {"artifact",
             {{"url", artifacts->base_url() + "/result"},
              {"mime", "video/mp4"},
              {"bytes", bytes.size()},
              {"sha256", test::sha256_hex(bytes)}}}};
  }
  // Serves both as a submission's answer and as a confirmation's. Without slots it means that
  // nothing is left to upload.
  static json queued(json slots = json::array()) {
    return {{"status", "queued"}, {"remote_task_id", "R1"}, {"reference_uploads", slots}};
  }
  // The index counts the reference videos alone, while the name picks the upload path and any
  // reply scripted for it.
  json slot(int index, const std::string& name) const {
    return {{"index", index}, {"upload_url", backend->upload_url(name)}};
  }

  // Runs the call, keeping the submit events it sent.
  Result<core::generation::GenerationOutput> generate() {
    auto [sender, receiver] = core::generation::make_progress_channel();
    auto got = test::run_task(rt, cloud_generate_video(call, request, options, sender));
    { auto drop = std::move(sender); }
    // drain() reads until the channel is closed, so the sender had to be destroyed first; with it
    // still alive the read would wait for further events.
    submitted = drain(receiver);
    return got;
  }
  std::vector<std::string> drain(core::generation::ProgressReceiver& receiver) {
    std::vector<std::string> ids;
    auto take = [&]() -> boost::asio::awaitable<void> {
      // An empty result marks the closed channel. Events other than submissions are read and
      // passed over.
      while (auto event = co_await receiver.receive()) {
        if (auto* s = std::get_if<core::generation::GenerationEvent::Submit>(&event->value)) {
          ids.push_back(s->submit_id);
        }
      }
    };
    test::run_task(rt, take());
    return ids;
  }
  static std::string error_of(const Result<core::generation::GenerationOutput>& r) {
    // Success gives an empty text, so a case that should have failed but did not shows up as a
    // mismatch in the tables.
    return r ? "" : format_app_error(r.error());
  }
  std::vector<std::string> submissions() const {
    std::vector<std::string> bodies;
    for (const auto& s : access->sent()) {
      // A poll names an action in its body, while a submission and its confirmation do not, so
      // both of those are counted here. Every sent body has to be valid JSON.
      if (!json::parse(s.request.body).contains("action")) bodies.push_back(s.request.body);
    }
    return bodies;
  }

  test::ScratchDir dir;
  std::optional<test::FakeCloudBackend> backend;
  std::optional<test::FakeHttpsServer> artifacts;
  std::shared_ptr<test::ScriptedCloudAccess> access = std::make_shared<test::ScriptedCloudAccess>();
  CloudVideoCall call;
  core::generation::ProviderRequest request;
  VideoOptions options = kOptions;
  std::vector<std::string> submitted;
  // Declared last and therefore destroyed first, before the servers and the access that its tasks
  // may still be using.
  Runtime rt{2, 2};
};

// Joins the shared files with one fresh VideoRun per test. The suite's set-up runs before any
// fixture is constructed, so the VideoRun constructor can already call ref().
class CloudVideo : public CloudVideoFiles, public VideoRun {};

TEST_F(CloudVideo, UploadsTheReferenceVideosConfirmsAndFetchesTheResult) {
  // The picture between the two videos shows that they are numbered apart from it: clip.mp4 is
  // video 0 and clip.MOV is video 1, although it is the third reference.
  request.references = {ref("clip.mp4"), ref("photo.jpg"), ref("clip.MOV")};
  request.ratio = "16:9";
  // The slots are listed in reverse, so the upload order can be told apart from the order of the
  // references.
  access->push(200, queued({slot(1, "b"), slot(0, "a")}).dump());
  // Any 2xx answer is a stored upload, whatever its body.
  backend->script_upload("b", {{.status = 201, .body = "<stored/>"}});
  // Answers the confirmation with a different id, which must not replace the one already reported.
  access->push(200, R"({"status":"queued","remote_task_id":"other","reference_uploads":[]})");
  access->push(200, succeeded("the video").dump());
  auto got = generate();
  ASSERT_TRUE(got) << error_of(got);

  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(read_file(got->files[0]), "the video");
  EXPECT_EQ(got->files[0].parent_path(), got->temp_dir);
  EXPECT_EQ(got->submit_id, "R1");  // the confirmation's id is not taken
  EXPECT_EQ(got->session_id, "R1");
  EXPECT_EQ(got->text, "");
  EXPECT_EQ(submitted, (std::vector<std::string>{"R1"}));

  const auto size = fs::file_size(ref("clip.mp4"));
  auto bodies = submissions();
  ASSERT_EQ(bodies.size(), 2u);
  // The confirmation repeats the submission byte for byte, including its idempotency key, so it
  // can be recognised as the same request.
  EXPECT_EQ(bodies[0], bodies[1]);
  // An exact text can be expected because the JSON library writes object keys in sorted order.
  // Doubled braces are fmt's escape for single ones, and {0} is the shared size of both clips.
  EXPECT_EQ(bodies[0],
            fmt::format(R"({{"idempotency_key":"video-J-T","media":"video","prompt":" a fox ",)"
                        R"("ratio":"16:9","reference_images":[{{"base64":"QQ==",)"
                        R"("mime":"image/jpeg","of":"photo.jpg"}}],"reference_videos":[)"
                        R"({{"bytes":{0},"mime":"video/mp4","object_key":""}},)"
                        R"({{"bytes":{0},"mime":"video/quicktime","object_key":""}}],)"
                        R"("service":"video_seedance25_720p","video_options":{{"duration":5,)"
                        R"("kind":"multimodal2video","model_version":"seedance2.0",)"
                        R"("video_resolution":"720p"}}}})",
                        size));
  // An empty entry is a request without an action, here the submission and then the confirmation.
  // The single poll is the last request; no acknowledgement follows it.
  EXPECT_EQ(access->actions(), (std::vector<std::string>{"", "", "get"}));

  // Slot order, each file whole, its own type, and nothing of the account.
  auto uploads = backend->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const std::string digest = test::sha256_hex(read_file(ref("clip.mp4")));
  // Slot b was listed first with index 1, so the .MOV file goes out before the .mp4, each under
  // the type its extension gives.
  const std::pair<const char*, const char*> expected[] = {{"/upload/b", "video/quicktime"},
                                                          {"/upload/a", "video/mp4"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(uploads[i].method, "PUT");
    EXPECT_EQ(uploads[i].path, expected[i].first);
    EXPECT_EQ(uploads[i].headers["content-type"], expected[i].second);
    EXPECT_TRUE(uploads[i].complete);
    EXPECT_EQ(uploads[i].bytes, size);
    EXPECT_EQ(uploads[i].sha256, digest);
    // The slot's address is all the upload host is given; the account's token and key must not
    // travel with the file.
    EXPECT_FALSE(uploads[i].headers.contains("authorization"));
    EXPECT_FALSE(uploads[i].headers.contains("apikey"));
  }
}

TEST_F(CloudVideo, WithoutUploadSlotsTheBodyIsSentOnceAndPollingStarts) {
  // With no slots in the answer there is no confirmation, so the next scripted answer already
  // belongs to a poll.
  access->push(200, queued().dump());
  access->push(200, succeeded().dump());
  auto got = generate();
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(access->actions(), (std::vector<std::string>{"", "get"}));
  EXPECT_TRUE(backend->uploads().empty());
  // No ratio is sent as null.
  EXPECT_TRUE(json::parse(submissions().at(0)).at("ratio").is_null());
}

TEST_F(CloudVideo, AnUploadSlotFollowsAnHttpsRedirect) {
  access->push(200, queued({slot(0, "moved")}).dump());
  access->push(200, queued().dump());
  access->push(200, succeeded().dump());
  // A 307 keeps the method and the body, so the whole file has to be sent again to the new
  // address, not only what was left of it.
  backend->script_upload(
      "moved", {{.status = 307, .headers = {{"Location", backend->upload_url("there")}}}});
  auto got = generate();
  ASSERT_TRUE(got) << error_of(got);
  auto uploads = backend->uploads();
  // Both attempts are recorded: the first is the one that was redirected, the second the one that
  // stored the file.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].path, "/upload/there");
  EXPECT_EQ(uploads[1].bytes, fs::file_size(ref("clip.mp4")));
  EXPECT_TRUE(uploads[1].complete);
}

// Checks that fail before anything is sent.
TEST_F(CloudVideo, RequestsThatCannotBeSubmittedSendNothing) {
  struct Case {
    std::function<void(VideoRun&)> change;
    std::string error;
  };
  // Each change breaks one precondition of an otherwise valid call. In the first, a 1080p service
  // meets options that still say 720p; in the second, 4k is not among the supported resolutions at
  // all.
  const Case cases[] = {
      {[](VideoRun& t) { t.call.service = "video_seedance25_1080p"; },
       "cloud: 视频服务与分辨率不匹配"},
      {[](VideoRun& t) { t.options.video_resolution = "4k"; },
       "cloud: 方舟视频仅支持 480p / 720p / 1080p"},
      {[](VideoRun& t) { t.access->function_url.reset(); },
       "cloud: 当前构建未配置 Quorvelle Cloud"},
      {[](VideoRun& t) { t.request.request_key.reset(); }, "cloud: 缺少视频轮次幂等键"},
      {[](VideoRun& t) {
         t.request.references = {ref("photo.jpg")};
         // An error returned by the seam reaches the caller unchanged.
         t.call.prepare_reference = [](const std::string&) -> Result<json> {
           return fail(AppError::cloud("参考图无法读取"));
         };
       },
       "cloud: 参考图无法读取"},
      {[](VideoRun& t) {
         t.request.references = {ref("photo.jpg")};
         t.call.prepare_reference = [](const std::string&) -> Result<json> {
           // A thrown exception must not escape the call. It becomes a general io error, and its
           // own text is not passed on.
           throw std::runtime_error("decoder crashed");
         };
       },
       "io: background task failed"},
  };
  for (const auto& c : cases) {
    // A new world per case, so a change made for one cannot affect the next.
    VideoRun t;
    c.change(t);
    EXPECT_EQ(error_of(t.generate()), c.error);
    EXPECT_TRUE(t.access->sent().empty()) << c.error;
    EXPECT_TRUE(t.submitted.empty()) << c.error;
  }
}

// Failures after the submission: the remote job was reported, nothing is submitted anew.
TEST_F(CloudVideo, FailuresAfterTheSubmissionKeepTheRemoteJob) {
  struct Case {
    std::string name;
    std::function<void(VideoRun&)> arrange;
    std::string error;
    // One submission is the normal count here; the cases that get as far as the confirmation say
    // 2, since that request has no action either.
    std::size_t submissions = 1;
  };
  // Builds a step that scripts one or two 200 answers. A null second means no further request is
  // expected, and the returned lambda keeps its own copies of both values.
  auto answer = [](json first, json second = nullptr) {
    return [first, second](VideoRun& t) {
      t.access->push(200, first.dump());
      if (!second.is_null()) t.access->push(200, second.dump());
    };
  };
  const Case cases[] = {
      {"slot beyond the videos",
       [&](VideoRun& t) {
         // With only a picture there are no videos, so even index 0 is out of range.
         t.request.references = {ref("photo.jpg")};
         answer(queued({t.slot(0, "a")}))(t);
       },
       "cloud: 参考视频上传序号无效"},
      {"plain http slot",
       answer(queued({{{"index", 0}, {"upload_url", "http://127.0.0.1:9/upload/a"}}})),
       "cloud: 参考视频上传地址无效"},
      {"upper-case scheme",
       answer(queued({{{"index", 0}, {"upload_url", "HTTPS://127.0.0.1:9/upload/a"}}})),
       "cloud: 参考视频上传地址无效"},
      // Passes the address test, then fails as a transfer.
      {"bare https://", answer(queued({{{"index", 0}, {"upload_url", "https://"}}})),
       "cloud: 参考视频上传失败；原任务保留待恢复"},
      {"upload refused",
       [&](VideoRun& t) {
         // A slot that answers with an error status fails the upload, and no confirmation is sent
         // for it.
         t.backend->script_upload("a", {{.status = 500}});
         answer(queued({t.slot(0, "a")}))(t);
       },
       "cloud: 参考视频上传失败；原任务保留待恢复"},
      {"upload cut off",
       [&](VideoRun& t) {
         // The connection breaks in the middle of the transfer, so there is no status to judge by;
         // the result is the same error as for a refusal.
         t.backend->script_upload("a", {{.cut_after = 1}});
         answer(queued({t.slot(0, "a")}))(t);
       },
       "cloud: 参考视频上传失败；原任务保留待恢复"},
      {"redirect to http",
       [&](VideoRun& t) {
         t.backend->script_upload(
             "a", {{.status = 307, .headers = {{"Location", "http://127.0.0.1:9/"}}}});
         answer(queued({t.slot(0, "a")}))(t);
       },
       "cloud: 参考视频上传失败；原任务保留待恢复"},
      {"confirmation lists slots",
       [&](VideoRun& t) { answer(queued({t.slot(0, "a")}), queued({t.slot(0, "a")}))(t); },
       "cloud: 参考视频尚未上传完整", 2},
      {"confirmation unreadable",
       [&](VideoRun& t) {
         answer(queued({t.slot(0, "a")}))(t);
         // Pushed directly because answer() only scripts JSON with status 200.
         t.access->push(502, "<html>bad gateway</html>");
       },
       "cloud: 云视频响应无法解析；请通过原任务恢复", 2},
  };
  for (const auto& c : cases) {
    VideoRun t;
    c.arrange(t);
    EXPECT_EQ(error_of(t.generate()), c.error) << c.name;
    // The id was reported before the step that failed, so the caller can still find the remote job
    // and resume it.
    EXPECT_EQ(t.submitted, (std::vector<std::string>{"R1"})) << c.name;
    EXPECT_EQ(t.submissions().size(), c.submissions) << c.name;
    // Catches requests beyond the scripted ones, such as a poll after a failed upload.
    EXPECT_EQ(t.access->unscripted(), 0) << c.name;
  }
}

TEST_F(CloudVideo, AFailedOrIdlessSubmissionIsNotSentAgain) {
  // The first three answers leave the outcome unclear: no id, an id of the wrong type, or a body
  // that is not JSON. The last carries a readable message, which is handed on as it is.
  const std::pair<net::CloudResponse, std::string> cases[] = {
      {{200, R"({"status":"succeeded"})"}, "cloud: 云视频任务缺少任务 ID；不会自动重新生成"},
      {{200, R"({"status":"queued","remote_task_id":7})"}, "cloud: 云视频响应格式无效"},
      {{502, "<html>bad gateway</html>"}, "cloud: 云视频响应无法解析；请通过原任务恢复"},
      {{503, R"({"error":{"message":"服务繁忙"}})"}, "cloud: 服务繁忙"},
  };
  for (const auto& [answer, text] : cases) {
    VideoRun t;
    t.access->push(answer);
    EXPECT_EQ(error_of(t.generate()), text);
    EXPECT_EQ(t.access->sent().size(), 1u) << answer.body;
    // Without a usable id there is nothing to report, so the channel stays empty.
    EXPECT_TRUE(t.submitted.empty()) << answer.body;
  }
}

TEST_F(CloudVideo, AReferenceThatChangedAfterTheSubmissionIsNotUploaded) {
  // A private copy, because the test changes the file and the suite's clip is shared.
  fs::copy_file(ref("clip.mp4"), dir / "mine.mp4");
  request.references = {(dir / "mine.mp4").string()};
  // The responder runs when the submission arrives: after the file's size went into the body and
  // before its upload, which is just the gap being tested.
  access->set_responder([this](const net::CloudRequest&) -> test::ScriptedCloudAccess::Answer {
    // One extra byte makes the file differ from what was submitted. The temporary stream closes at
    // the end of this statement, so the byte is on disk before the answer goes out.
    std::ofstream(dir / "mine.mp4", std::ios::app) << 'x';
    return net::CloudResponse{200, queued({slot(0, "a")}).dump()};
  });
  EXPECT_EQ(error_of(generate()), "cloud: 参考视频在上传前已变化，请重新选择");
  EXPECT_EQ(submitted, (std::vector<std::string>{"R1"}));
  EXPECT_TRUE(backend->uploads().empty());
  // The run ends at the changed file, so neither a confirmation nor a poll follows.
  EXPECT_EQ(access->sent().size(), 1u);

  // Gone altogether: the file system's error.
  access->set_responder([this](const net::CloudRequest&) -> test::ScriptedCloudAccess::Answer {
    fs::remove(dir / "mine.mp4");
    return net::CloudResponse{200, queued({slot(0, "a")}).dump()};
  });
  // Puts the original back over the lengthened copy. The responder above removes it only once the
  // next submission arrives.
  fs::copy_file(ref("clip.mp4"), dir / "mine.mp4", fs::copy_options::overwrite_existing);
  const std::string gone = error_of(generate());
  EXPECT_TRUE(gone.starts_with("io: ")) << gone;
  EXPECT_TRUE(backend->uploads().empty());
}

TEST_F(CloudVideo, AClosedProgressChannelDoesNotStopTheRun) {
  access->push(200, queued().dump());
  access->push(200, succeeded().dump());
  auto [sender, receiver] = core::generation::make_progress_channel();
  { auto gone = std::move(receiver); }
  // Every event now goes to a channel nobody reads. That must not count as a failure, since the id
  // is returned with the output as well.
  auto got = test::run_task(rt, cloud_generate_video(call, request, options, sender));
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(got->submit_id, "R1");
}

TEST_F(CloudVideo, CancellingEndsAnUploadUnderWay) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A real clip padded to 32 MiB, read by the slot at 64 KiB a second: far longer than the
  // bound below unless the cancel ends the transfer.
  fs::copy_file(ref("clip.mp4"), dir / "big.mp4");
  // 32 MiB at 64 KiB a second would take 512 seconds, against a bound of 30.
  fs::resize_file(dir / "big.mp4", 32u << 20);
  request.references = {(dir / "big.mp4").string()};
  backend->script_upload("slow", {{.read_delay = std::chrono::seconds(1)}});
  access->push(200, queued({slot(0, "slow")}).dump());
  auto [sender, receiver] = core::generation::make_progress_channel();
  std::string ended;
  auto race = [&]() -> boost::asio::awaitable<bool> {
    auto stop = [&]() -> boost::asio::awaitable<void> {
      // Waits until the slot has received some bytes, so that the cancel lands inside the transfer
      // and not before it.
      while (backend->uploads().empty() || backend->uploads()[0].bytes == 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    };
    // The operator cancels whichever side is still running once the other completes, so the end of
    // stop() is what cancels the call.
    auto r = co_await (cloud_generate_video(call, request, options, sender) || stop());
    // Index 0 means the call ended by itself. Its error is kept to explain the failed expectation.
    if (r.index() == 0) ended = error_of(std::get<0>(r));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(test::run_task(rt, race(), std::chrono::seconds(30))) << ended;
  // The server saw the transfer break off, so the upload was ended and did not merely carry on
  // unobserved.
  EXPECT_FALSE(backend->uploads()[0].complete);
  EXPECT_EQ(access->sent().size(), 1u);  // no confirmation
}

// The signed door of the account against the fake backend, uploads to the same fake.
class CloudVideoSigned : public qv::cloud::CloudTest {
 protected:
  void SetUp() override {
    // Signing in comes first, so that the requests made through auth_ have a session to be signed
    // with.
    sign_in();
    artifacts.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    make_clip(dir_ / "clip.mp4");
    // Real account access takes the place of the scripted one; the trusted certificate, temporary
    // directory and instant polls stay the same.
    call = loopback_call(qv::cloud::make_cloud_access(auth_), dir_.path());
    request.prompt = "a fox";
    request.references = {(dir_ / "clip.mp4").string()};
    request.request_key = "video-J-T";
  }
  Result<core::generation::GenerationOutput> generate() {
    auto [sender, receiver] = core::generation::make_progress_channel();
    // The receiver is never read here. These tests look at the requests and the result, not at the
    // submit events.
    return await_result(cloud_generate_video(call, request, options, sender));
  }
  // Lets a reply's body be written as nested braces, which become a JSON value through the
  // parameter and then text.
  static std::string json_text(json j) { return j.dump(); }
  std::vector<test::RecordedRequest> function_calls() const {
    return fake_->requests_to("/functions/v1/generate-proxy");
  }

  std::optional<test::FakeHttpsServer> artifacts;
  CloudVideoCall call;
  core::generation::ProviderRequest request;
  VideoOptions options = kOptions;
};

TEST_F(CloudVideoSigned, ARefusedSubmissionIsSentOnceMoreWithTheSameBodyAndKey) {
  const std::string path = "/functions/v1/generate-proxy";
  // The six bytes of "video!" agree with the size and digest given in the last reply below.
  artifacts->set("/result", test::FakeResponse{.body = "video!"});
  // Four replies in order: a 401, the accepted submission with one slot, the confirmation without
  // slots, and the finished job.
  fake_->script(path,
                {{.status = 401, .body = R"({"msg":"Invalid JWT"})"},
                 {.body = json_text({{"status", "queued"},
                                     {"remote_task_id", "R9"},
                                     {"reference_uploads",
                                      {{{"index", 0}, {"upload_url", fake_->upload_url("v")}}}}})},
                 {.body = R"({"status":"queued","remote_task_id":"R9","reference_uploads":[]})"},
                 {.body = json_text({{"status", "succeeded"},
                                     {"artifact",
                                      {{"url", artifacts->base_url() + "/result"},
                                       {"mime", "video/mp4"},
                                       {"bytes", 6},
                                       {"sha256", test::sha256_hex("video!")}}}})}});
  auto got = generate();
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(got->submit_id, "R9");

  auto calls = function_calls();
  ASSERT_EQ(calls.size(), 4u);  // refused, resent after renewal, confirmed, polled
  // All three bodies are equal, so the repeat after the refusal and the confirmation both carry
  // the key of the first attempt and can be matched to one job.
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_EQ(calls[1].body, calls[2].body);
  EXPECT_EQ(json::parse(calls[0].body).at("idempotency_key"), "video-J-T");
  // The repeat differs in its token alone; sending the refused one again would have met the same
  // answer.
  EXPECT_NE(calls[0].headers["authorization"], calls[1].headers["authorization"]);

  // The account went to the function only; the upload host saw none of it.
  auto uploads = fake_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].complete);
  EXPECT_FALSE(uploads[0].headers.contains("authorization"));
  EXPECT_FALSE(uploads[0].headers.contains("apikey"));
  EXPECT_TRUE(calls[2].headers.contains("authorization"));
}

TEST_F(CloudVideoSigned, AnUnconfirmedSubmissionIsNeverResent) {
  const std::string path = "/functions/v1/generate-proxy";
  // None of these answers proves that no job was started, so sending the request again could
  // produce a second video. Only a refused sign-in, as in the test above, is repeated.
  const std::pair<test::ScriptedReply, std::string> cases[] = {
      {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "cloud: 云视频响应无法解析；请通过原任务恢复"},
      {{.status = 500, .body = R"({"error":{"message":"内部错误"}})"}, "cloud: 内部错误"},
      {{.body = R"({"status":"queued"})"}, "cloud: 云视频任务缺少任务 ID；不会自动重新生成"},
  };
  // The backend is shared by the cases, so its count keeps growing: 1, 2, then 3 calls, exactly
  // one more per case.
  std::size_t before = 0;
  for (const auto& [reply, text] : cases) {
    fake_->script(path, {reply});
    auto got = generate();
    EXPECT_EQ(got ? "" : format_app_error(got.error()), text);
    EXPECT_EQ(function_calls().size(), before + 1) << text;
    before = function_calls().size();
  }
  // None of the answers supplied a usable slot, so the reference video never left the machine.
  EXPECT_TRUE(fake_->uploads().empty());
}

}  // namespace
}  // namespace qv::providers::cloud
