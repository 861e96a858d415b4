// The cloud engine through the real account client against the fake backend over HTTPS.
#include "providers/cloud/cloud_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/https_server.h"
#include "support/base64.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CloudAccount;
using test::ScriptedReply;

const std::string kProxy = CloudAccount::function_path("generate-proxy");

// Builds a real engine on a signed-in account, with the fake backend answering the function and a
// second HTTPS server delivering result files. The engine made here is the fast image one; the
// video test makes its own from the kept client.
class CloudProvider : public ::testing::Test {
 protected:
  CloudProvider() {
    // Uses the account's certificate, so the authority the client trusts for the backend also
    // covers artifact downloads.
    artifacts_.emplace(account_.ca_file(), account_.key_file());
    fs::create_directories(dir_ / "tmp");
    auto client = account_.generate_proxy(dir_ / "tmp");
    client.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    // Kept so that a test can make another engine with the same access, temporary directory and
    // instant polls.
    client_ = client;
    provider_ = std::move(
        *make_cloud_generation_provider("quorvelle-cloud-fast", "image_fast", client, rules()));
  }

  // Dreamina's rules as a seam that records what it was asked.
  DreaminaVideoRules rules() {
    // Notes each question as "prompt|kind" and accepts it, so a test can see that the rules were
    // asked without being stopped by them.
    return [this](const core::generation::ProviderRequest& r,
                  const core::generation::VideoOptions& o) {
      ruled_.push_back(r.prompt + "|" + o.kind);
      return Result<void>{};
    };
  }

  // The id of the next event when it is a submission's.
  std::string next_submit_id(core::generation::ProgressReceiver& receiver) {
    // Takes exactly one event. The two placeholder texts tell a closed channel from an event of
    // another kind when an expectation fails.
    auto event = test::run_task(rt_, receiver.receive());
    if (!event) return "<closed>";
    auto* submit = std::get_if<core::generation::GenerationEvent::Submit>(&event->value);
    return submit ? submit->submit_id : "<not a submission>";
  }

  // Requests the engine sent to the cloud function (the sign-in's own are left out).
  std::vector<test::RecordedRequest> function_requests() {
    return account_.backend().requests_to(kProxy);
  }

  // Must stay ahead of account_, which is built from its path: members are initialised in the
  // order they are declared.
  test::ScratchDir dir_;
  CloudAccount account_{dir_.path()};
  std::optional<test::FakeHttpsServer> artifacts_;
  GenerateProxyClient client_;
  std::unique_ptr<core::generation::GenerationProvider> provider_;
  std::vector<std::string> ruled_;
  Runtime rt_{2, 2};
};

TEST_F(CloudProvider, AnswersTheInterfaceAsTheCloudEngine) {
  EXPECT_EQ(provider_->id(), "quorvelle-cloud-fast");
  const auto caps = provider_->capabilities();
  EXPECT_FALSE(caps.continues_sessions);
  EXPECT_TRUE(caps.answers_text);
  EXPECT_TRUE(caps.generates_images);
  // Text requests are refused locally with a pointer to another provider, even though the
  // capabilities say text is answered.
  auto text = test::run_task(rt_, provider_->text_request({.instruction = "describe"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(format_app_error(text.error()), "cloud: 理解能力请使用 CloudUnderstandProvider");
  EXPECT_TRUE(function_requests().empty());
}

TEST_F(CloudProvider, ATaskDroppedBeforeItRunsSendsNothing) {
  auto [sender, receiver] = core::generation::make_progress_channel();
  {
    core::generation::ProviderRequest request{.prompt = "p", .request_key = "J"};
    // Both tasks are created but never awaited. They are destroyed at the closing brace, after the
    // engine itself has been reset, so neither starting early nor reaching back into the engine
    // would go unnoticed.
    auto images = provider_->generate(request, sender, std::nullopt);
    auto video = provider_->generate_video(request, {}, sender, std::nullopt);
    // The engine itself may go first: its tasks hold their own copies.
    provider_.reset();
  }
  // A request that is sent after the drop would land before this one.
  account_.backend().script(CloudAccount::function_path("probe"), {{.status = 204}});
  auto probe = test::run_task(
      rt_,
      account_.access()->send_authorized_request(
          {.url = account_.backend().base_url() + CloudAccount::function_path("probe")}, "probe"));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(function_requests().empty());
}

TEST_F(CloudProvider, APendingImageJobIsAnnouncedFollowedAndDownloaded) {
  const std::string picture = test::photo_bytes(8, 8, 1, test::ImageFormat::Png);
  const auto reference = test::write_photo(dir_ / "ref.jpg", 640, 480, 2);
  // Three replies in the order they are used: the submission is queued under R-1, the first poll
  // finds it finished, and the last answers the acknowledgement.
  account_.backend().script(
      kProxy, {{.body = R"({"status":"queued","remote_task_id":"R-1"})"},
               {.body = json{{"status", "succeeded"},
                             {"artifact", test::serve_artifact(*artifacts_, "/result.png", picture,
                                                               "image/png")}}
                            .dump()},
               {.body = "{}"}});
  auto [sender, receiver] = core::generation::make_progress_channel();
  core::generation::ProviderRequest request{
      .prompt = "a fox", .references = {reference.string()}, .ratio = "4:3", .request_key = "J-1"};
  auto out = test::run_task(rt_, provider_->generate(request, sender, std::nullopt));
  ASSERT_TRUE(out) << format_app_error(out.error());
  ASSERT_EQ(out->files.size(), 1u);
  // The name is made from the remote id and the media type: R-1 with image/png gives
  // result-R-1.png.
  EXPECT_EQ(out->files[0].filename(), "result-R-1.png");
  EXPECT_EQ(test::read_file(out->files[0]), picture);
  EXPECT_EQ(out->submit_id, "R-1");
  // A cloud job has no session of its own, so the remote id fills both fields.
  EXPECT_EQ(out->session_id, "R-1");
  EXPECT_EQ(out->temp_dir, out->files[0].parent_path());
  EXPECT_EQ(out->text, "");

  // The id is announced over the channel as well as returned, which lets a caller record the job
  // before it has finished.
  EXPECT_EQ(next_submit_id(receiver), "R-1");

  auto sent = function_requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    // Polls and the acknowledgement are signed just like the submission, each with the current
    // token and the public key.
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + account_.backend().last_access_token());
    EXPECT_EQ(r.headers.at("apikey"), "pk-test");
  }
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["service"], "image_fast");
  EXPECT_EQ(body["idempotency_key"], "J-1");
  EXPECT_EQ(body["ratio"], "4:3");
  ASSERT_EQ(body["reference_images"].size(), 1u);
  EXPECT_EQ(body["reference_images"][0]["mime"], "image/jpeg");
  // Decodes the reference to make sure the bytes really begin as a JPEG does and agree with the
  // declared type.
  auto jpeg = b64::decode(body["reference_images"][0]["base64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg->begin(), jpeg->begin() + 3),
            (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  // From here on the job is addressed by its remote id; the request key J-1 is used for the
  // submission only.
  EXPECT_EQ(json::parse(sent[1].body), (json{{"action", "get"}, {"job_id", "R-1"}}));
  EXPECT_EQ(json::parse(sent[2].body), (json{{"action", "artifact_received"}, {"job_id", "R-1"}}));
}

TEST_F(CloudProvider, AVideoIsCheckedSubmittedAnnouncedAndFollowed) {
  // The service is fixed when an engine is made, so a video needs one of its own. It gets a new
  // rules() seam that writes to the same ruled_ list.
  auto engine = std::move(*make_cloud_generation_provider(
      "quorvelle-cloud-video_seedance25_720p", "video_seedance25_720p", client_, rules()));
  const std::string video = "not really an mp4, but verified by size and digest";
  // An empty list of upload slots means there is nothing to confirm, so the second reply already
  // answers a poll.
  account_.backend().script(
      kProxy,
      {{.body = R"({"status":"queued","remote_task_id":"R-V","reference_uploads":[]})"},
       {.body = json{{"status", "succeeded"},
                     {"artifact", test::serve_artifact(*artifacts_, "/v.mp4", video, "video/mp4")}}
                    .dump()}});
  auto [sender, receiver] = core::generation::make_progress_channel();
  const core::generation::VideoOptions options{.kind = "text2video",
                                               .model_version = "seedance2.0",
                                               .duration = 5,
                                               .video_resolution = "720p"};
  // An earlier thread is passed here too, but the video's idempotency key is still sent as given,
  // unlike the image key in the next test.
  auto out =
      test::run_task(rt_, engine->generate_video({.prompt = "海浪", .request_key = "video-J-t1"},
                                                 options, sender, "an earlier thread"));
  ASSERT_TRUE(out) << format_app_error(out.error());
  ASSERT_EQ(out->files.size(), 1u);
  EXPECT_EQ(out->files[0].filename(), "result-R-V.mp4");
  EXPECT_EQ(out->submit_id, "R-V");
  EXPECT_EQ(ruled_, (std::vector<std::string>{"海浪|text2video"}));
  EXPECT_EQ(next_submit_id(receiver), "R-V");
  // A video is acknowledged only once it is recorded, which is not the engine's part.
  auto sent = function_requests();
  ASSERT_EQ(sent.size(), 2u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["service"], "video_seedance25_720p");
  EXPECT_EQ(body["idempotency_key"], "video-J-t1");
  EXPECT_EQ(body["media"], "video");
}

TEST_F(CloudProvider, ContinuingAThreadSubmitsUnderAFreshKey) {
  // The pictures come inside the first answer, so one reply covers the whole run without a poll or
  // a download.
  account_.backend().script(
      kProxy, {{.body = json{{"status", "succeeded"},
                             {"images", {{{"mime", "image/png"}, {"base64", "iVBORw0KGgo="}}}}}
                            .dump()}});
  auto [sender, receiver] = core::generation::make_progress_channel();
  auto out = test::run_task(
      rt_, provider_->generate({.prompt = "p", .request_key = "J"}, sender, "earlier-thread"));
  ASSERT_TRUE(out) << format_app_error(out.error());
  // Inline pictures have no remote id: the request's key stands for it.
  EXPECT_EQ(out->submit_id, "J");
  auto key = json::parse(function_requests().at(0).body)["idempotency_key"].get<std::string>();
  // The key is "J-" followed by 26 further characters, 28 in all. Sending plain "J" again could be
  // taken for a repeat of the earlier request instead of a new turn.
  EXPECT_TRUE(key.starts_with("J-") && key.size() == 2 + 26) << key;
}

TEST_F(CloudProvider, StrictReferenceChecksStopTheJobBeforeAnySubmission) {
  // A picture of 400 by 10 pixels is readable but refused as too small, which shows that the
  // dimensions are checked and not just the decoding.
  const auto sliver = test::write_photo(dir_ / "sliver.png", 400, 10, 3, test::ImageFormat::Png);
  auto [sender, receiver] = core::generation::make_progress_channel();
  auto out = test::run_task(
      rt_, provider_->generate({.prompt = "p", .references = {sliver.string()}, .request_key = "J"},
                               sender, std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_NE(format_app_error(out.error()).find("尺寸过小"), std::string::npos)
      << format_app_error(out.error());
  // The reference is judged before the submission, so a bad picture never starts a remote job.
  EXPECT_TRUE(function_requests().empty());
}

TEST_F(CloudProvider, ASignedOutAccountFailsWithTheLoginText) {
  // Signing out after the engine was built shows that the account is consulted at the time of the
  // call, not when the engine is made.
  test::run_task(rt_, account_.auth()->logout());
  auto [sender, receiver] = core::generation::make_progress_channel();
  auto out = test::run_task(
      rt_, provider_->generate({.prompt = "p", .request_key = "J"}, sender, std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_EQ(format_app_error(out.error()), "cloud: 请先登录 Quorvelle 账号");
  EXPECT_TRUE(function_requests().empty());
}

}  // namespace
}  // namespace qv::providers::cloud
