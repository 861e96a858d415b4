/*
 * Exercises the work done between validating a generation request and calling a provider: settling
 * references and ratio, wording the prompt, continuing a session and checking video references.
 * The PreflightSteps tests call the helper functions directly. The Preflight tests build a request
 * with request(), plant earlier results with turn() where a session is continued, and send it
 * through prepare(), which runs prepare_references and then check_references. Several of them also
 * read generation_diagnostics, to see what a refused request left behind.
 */
#include "core/generation/preflight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/providers.h"
#include "common/test_library.h"
#include "core/generation/diagnostics.h"
#include "media/media_test_util.h"
#include "support/runtime.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;
using Paths = std::vector<std::string>;
using NodeIds = std::vector<std::optional<std::string>>;
using test::kProviders;

// Ends inside an open bracket on purpose: the expected prompts below close it with either "；画面比例为
// 3:4）。" or a bare "）。".
constexpr std::string_view kInstruction =
    "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；"
    "提示词未指定张数时生成一张";

// Records what the video checks were handed and answers as told.
class RecordingChecks final : public core::generation::ReferenceChecks {
 public:
  // The arguments arrive by reference, so they are copied into members that the test can still
  // read once the coroutine and its request are gone.
  boost::asio::awaitable<Result<void>> validate_seedance_references(
      const core::generation::ProviderRequest& r, const VideoOptions& o) override {
    calls.push_back("seedance");
    seen = r;
    seen_options = o;
    co_return answer;
  }
  boost::asio::awaitable<Result<void>> check_reference_videos(
      const core::generation::ProviderRequest& r, const VideoOptions& o) override {
    calls.push_back("jimeng");
    seen = r;
    seen_options = o;
    co_return answer;
  }
  // Grows with every check made through this object. A test that compares the whole list for each
  // case has to clear it in between.
  std::vector<std::string> calls;
  // Empty until a check has run, so dereference it only where a call is expected.
  std::optional<core::generation::ProviderRequest> seen;
  std::optional<VideoOptions> seen_options;
  // Success by default. A failure stored here is returned by every later check until it is
  // replaced.
  Result<void> answer;
};

class Preflight : public ::testing::Test {
 protected:
  // request() names project P and thread T, so both rows are put in the library before a test body
  // starts.
  void SetUp() override {
    lib.add_project("P");
    lib.add_thread("P", "T");
  }

  // Builds the ValidatedRequest by hand instead of running the validator. `change` edits the raw
  // arguments first, so the derived fields below follow it: setting a.count = 3 also makes v.count
  // 3.
  ValidatedRequest request(std::function<void(CreateImageArgs&)> change = {}) {
    CreateImageArgs a;
    a.prompt = "画";
    a.job_id = "J";
    a.project_id = "P";
    a.thread_id = "T";
    if (change) change(a);
    ValidatedRequest v;
    // Filled in before v.video() is asked for the classification below.
    v.media = a.media.value_or("image");
    v.count = a.count.value_or(1);
    v.transparent = a.transparent.value_or(false);
    v.classes = classify_provider(kProviders, a.provider, v.video());
    v.turn_key = "K";
    v.applied_prompt = a.prompt;
    // Comes last because the lines above still read from `a`.
    v.args = std::move(a);
    return v;
  }

  Result<PreparedGeneration> prepare(const ValidatedRequest& req) { return prepare(req, checks); }
  Result<PreparedGeneration> prepare(const ValidatedRequest& req,
                                     core::generation::ReferenceChecks& with) {
    // Each call opens its own attempt, so two prepared requests in one test leave separate
    // diagnostics.
    auto attempt = open_generation_attempt(lib.db(), req.args);
    EXPECT_TRUE(attempt);
    // The coroutine runs on the runtime while the test thread waits, so the result comes back
    // through this promise.
    std::promise<Result<PreparedGeneration>> done;
    auto answer = done.get_future();
    // As the service runs it: the library's side on the blocking pool, then the engines' checks.
    rt.spawn([&]() -> boost::asio::awaitable<void> {
      auto prepared = co_await run_blocking(
          rt, [&] { return prepare_references(lib.db(), kProviders, *attempt, req); });
      // The engines' checks run only after the library's side succeeded. A request refused there
      // never reaches `with`, and a failed check replaces the prepared result with its error.
      if (prepared) {
        auto checked = co_await check_references(req, *prepared, with);
        if (!checked) prepared = fail(std::move(checked).error());
      }
      done.set_value(std::move(prepared));
    });
    // Running out of time only records a test failure. get() below still waits for the value,
    // which keeps the locals captured by reference in place until the result is delivered.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return answer.get();
  }

  // One generation turn of `session`: an asset per output joined to its record.
  void turn(const std::string& session, const std::string& key, const std::string& provider,
            const Paths& outputs, std::optional<std::string> codex_thread = std::nullopt,
            const std::string& media = "image") {
    // One asset and one generation_meta record per path, all sharing the session and turn key,
    // which is what makes them outputs of a single turn.
    for (const auto& path : outputs) {
      // seq runs on across turns, which keeps ids unique and makes later planted turns newer. The
      // first output of a test becomes a1 and an1 at time 101, the next a2 and an2 at 102.
      const auto id = "a" + std::to_string(++seq);
      lib.add_asset_row({.id = id, .store_path = path});
      test::GenerationMeta meta{
          .session_id = session, .turn_key = key, .provider = provider, .media = media};
      auto payload = json::parse(test::generation_meta_payload(meta));
      // Added to the finished JSON by hand, so a record without a thread has no such key at all.
      if (codex_thread) payload["codex_thread"] = *codex_thread;
      test::insert_analysis_at(lib.db(), "an" + std::to_string(seq), id, "generation_meta",
                               payload.dump(), 100 + seq);
    }
  }

  // Numbered from 1: paths("c", 2) gives /refs/c1.png and /refs/c2.png. The files are not created.
  static Paths paths(const std::string& stem, int n) {
    Paths out;
    for (int i = 1; i <= n; ++i) out.push_back("/refs/" + stem + std::to_string(i) + ".png");
    return out;
  }

  test::TestLibrary lib;
  // Declared after lib, so it is destroyed before the library that its jobs use.
  Runtime rt{2, 2};
  RecordingChecks checks;
  int seq = 0;
};

// Extreme shapes go to the outermost ratio on their side: 4000x1000 is 4.0 and lands on 16:9,
// 1x4000 on 9:16. 1010x1000 is 1.01, close enough for 1:1. A zero side has no ratio and gives
// nothing.
TEST(PreflightSteps, NearestStandardRatio) {
  const struct {
    std::uint32_t w, h;
    std::optional<std::string> want;
  } cases[] = {
      {1920, 1080, "16:9"}, {1000, 1000, "1:1"}, {1080, 1920, "9:16"},   {600, 800, "3:4"},
      {1200, 800, "3:2"},   {800, 1200, "2:3"},  {1024, 768, "4:3"},     {4000, 1000, "16:9"},
      {1, 4000, "9:16"},    {1010, 1000, "1:1"}, {0, 100, std::nullopt}, {100, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_standard_ratio(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(PreflightSteps, MergeKeepsTenDistinctOutputsFirst) {
  // The repeated o1 keeps its first place, and the chosen o2 is dropped because the outputs
  // already hold it.
  const Paths outputs = {"o1", "o2", "o1", "o3"};
  EXPECT_EQ(merge_continuation(outputs, Paths{"c1", "o2", "c2"}),
            (Paths{"o1", "o2", "o3", "c1", "c2"}));
  Paths many;
  // 1 output and 12 choices make 13 distinct paths, which are cut to ten.
  for (int i = 0; i < 12; ++i) many.push_back("c" + std::to_string(i));
  EXPECT_EQ(merge_continuation(Paths{"o"}, many).size(), 10u);
}

TEST(PreflightSteps, PromptFormsAreByteExact) {
  // A missing name still takes its position in the note, so the numbering matches the order of the
  // references.
  const std::optional<std::string> names[] = {"小猫", std::nullopt};
  const auto note = reference_note(names);
  EXPECT_EQ(note, "参考图按顺序：第 1 张 = 小猫、第 2 张 = 未命名（提示词中的 @名字 按此对应）");
  // With one reference there is no order to explain, so no note is made.
  EXPECT_EQ(reference_note(std::span(names, 1)), std::nullopt);

  // With true, the instruction, the ratio and the note all come before the user's prompt.
  EXPECT_EQ(provider_prompt(true, "3:4", note, "画"),
            std::string(kInstruction) + "；画面比例为 3:4）。" + *note + "。\n\n画");
  // A blank ratio is treated like none, so the bracket closes at once.
  EXPECT_EQ(provider_prompt(true, " ", std::nullopt, "画"),
            std::string(kInstruction) + "）。\n\n画");
  // With false, the user's prompt comes first, the note follows in brackets, and the ratio is left
  // out of the text.
  EXPECT_EQ(provider_prompt(false, "3:4", note, "画"), "画\n\n（" + *note + "。）");
  EXPECT_EQ(provider_prompt(false, "3:4", std::nullopt, "画"), "画");

  // The long form carries job and turn, the short one the job id alone.
  // VideoRatioAndReferenceChecks expects the long form for seedance and the short one for jimeng,
  // although both are video requests.
  EXPECT_EQ(provider_request_key(true, "J", "K"), "video-J-K");
  EXPECT_EQ(provider_request_key(false, "J", "K"), "J");
}

// Ratios inferred from real pictures of each decoder's format.
TEST_F(Preflight, RatioFromTheFirstReference) {
  const auto dir = lib.dir().path();
  // Building the table also writes the pictures. The last two rows reuse hd.jpg, and every row has
  // sq.png as its second reference, so the whole table must exist before the loop starts.
  const struct {
    std::string name;
    std::filesystem::path file;
    std::optional<std::string> ratio;
    std::optional<std::string> want;
  } cases[] = {
      {"hd picture", test::write_photo(dir / "hd.jpg", 1920, 1080, 1), std::nullopt, "16:9"},
      {"square picture", test::write_photo(dir / "sq.png", 1000, 1000, 2, test::ImageFormat::Png),
       std::nullopt, "1:1"},
      {"3:4 picture", test::write_photo(dir / "p.webp", 600, 800, 3, test::ImageFormat::Webp),
       std::nullopt, "3:4"},
      {"tall gif", test::write_photo(dir / "t.gif", 90, 160, 4, test::ImageFormat::Gif),
       std::nullopt, "9:16"},
      {"missing file", dir / "missing.png", std::nullopt, std::nullopt},
      {"given ratio wins, trimmed", dir / "hd.jpg", " 2:3\u3000", "2:3"},
      {"blank ratio infers", dir / "hd.jpg", "  ", "16:9"},
  };
  for (const auto& c : cases) {
    auto p = prepare(request([&](CreateImageArgs& a) {
      // The square second picture exposes a wrong choice: if the missing first file made the code
      // move on to the next reference, that row would get 1:1 instead of no ratio.
      a.reference_images = {c.file.string(), (dir / "sq.png").string()};
      a.ratio = c.ratio;
      a.provider = "jimeng";
    }));
    ASSERT_TRUE(p) << c.name << ": " << format_app_error(p.error());
    EXPECT_EQ(p->ratio, c.want) << c.name;
    EXPECT_EQ(p->provider_request.ratio, c.want) << c.name;
  }
  // Without references or a given ratio there is nothing to infer from, and the ratio stays empty.
  auto none = prepare(request());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ratio, std::nullopt);
}

// Real videos (sizes checked with ffprobe) among an image request's references are refused after
// the preflight phase was written, wherever they stand.
TEST_F(Preflight, ImageRequestRefusesRealVideos) {
  const auto dir = lib.dir().path();
  const auto wide = testing::make_media(dir / "wide.mp4", testing::h264_args(1280, 720, 0.5));
  const auto portrait = testing::make_rotated_cw90(wide, dir / "portrait.mov");
  // Confirms the generated clips have the intended sizes first, so that the refusals below concern
  // genuine videos.
  for (auto [file, w, h] : {std::tuple{wide, 1280u, 720u}, std::tuple{portrait, 720u, 1280u}}) {
    const auto facts = testing::ffprobe_facts(file);
    ASSERT_EQ(std::pair(facts.width, facts.height), std::pair(w, h)) << file;
  }
  const auto picture = test::write_photo(dir / "hd.jpg", 1920, 1080, 1).string();
  // The second list puts a picture in front of the video, so looking at the first reference alone
  // would miss it.
  for (const auto& refs : {Paths{wide.string()}, Paths{picture, portrait.string()}}) {
    auto p = prepare(request([&](CreateImageArgs& a) {
      a.provider = "quorvelle-cloud";
      a.reference_images = refs;
    }));
    ASSERT_FALSE(p) << refs.back();
    EXPECT_EQ(format_app_error(p.error()),
              "图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片");
  }
  // One row for each refused request: the phase is stored although prepare() returned an error.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_diagnostics WHERE phase = 'preflight'"), 2);
}

TEST_F(Preflight, VideoRatioAndReferenceChecks) {
  // Shared template: each row copies it and changes only the kind.
  const VideoOptions text2video{"text2video", "m", 5, "720p"};
  const std::string seedance = "quorvelle-cloud-video_seedance25_pro";
  // Seedance falls back to 16:9 when no ratio is given and trims one that is, " 9:16 " becoming
  // "9:16". For jimeng's frames2video a given 9:16 is dropped, and image2video ends up with no
  // ratio either. The provider also decides which check runs and which form the request key takes.
  const struct {
    std::string name;
    std::string provider;
    std::string kind;
    std::optional<std::string> ratio;
    std::optional<std::string> want_ratio;
    std::string want_check;
    std::string want_key;
  } cases[] = {
      {"seedance default", seedance, "text2video", std::nullopt, "16:9", "seedance", "video-J-K"},
      {"seedance given", seedance, "text2video", " 9:16 ", "9:16", "seedance", "video-J-K"},
      {"jimeng frames", "jimeng", "frames2video", "9:16", std::nullopt, "jimeng", "J"},
      {"jimeng image2video", "jimeng", "image2video", std::nullopt, std::nullopt, "jimeng", "J"},
  };
  for (const auto& c : cases) {
    // Left uncleared, the second row would see two entries and fail against its single expected
    // one.
    checks.calls.clear();
    auto options = text2video;
    options.kind = c.kind;
    auto p = prepare(request([&](CreateImageArgs& a) {
      a.media = "video";
      a.provider = c.provider;
      a.video_options = options;
      a.ratio = c.ratio;
      a.reference_images = {"/refs/clip.mp4"};
    }));
    ASSERT_TRUE(p) << c.name << ": " << format_app_error(p.error());
    EXPECT_EQ(p->ratio, c.want_ratio) << c.name;
    EXPECT_EQ(checks.calls, Paths{c.want_check}) << c.name;
    EXPECT_EQ(checks.seen->request_key, c.want_key) << c.name;
    // The same kind of .mp4 path that an image request refuses passes through unchanged for video.
    EXPECT_EQ(checks.seen->references, Paths{"/refs/clip.mp4"}) << c.name;
    EXPECT_EQ(checks.seen_options, options) << c.name;
  }

  // The check's own error has to come out of prepare() word for word, with nothing put in front.
  checks.answer = fail(other_error("视频参考文件不存在：/refs/clip.mp4"));
  auto refused = prepare(request([&](CreateImageArgs& a) {
    a.media = "video";
    a.provider = "jimeng";
    a.video_options = text2video;
  }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_app_error(refused.error()), "视频参考文件不存在：/refs/clip.mp4");

  // Passed through the second prepare() overload, so the failure stored in `checks` just above
  // plays no part in this result.
  auto unavailable = core::generation::unavailable_reference_checks();
  auto r = prepare(request([&](CreateImageArgs& a) {
                     a.media = "video";
                     a.provider = seedance;
                     a.video_options = text2video;
                   }),
                   *unavailable);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "视频参考校验暂不可用");
}

TEST_F(Preflight, ImageRequestRefusesVideoReferences) {
  auto p = prepare(request([](CreateImageArgs& a) {
    // Nothing creates these files, so the refusal rests on the path alone. The upper-case .MOV
    // shows that the case of the extension does not matter.
    a.reference_images = {"/refs/a.png", "/refs/b.MOV"};
  }));
  ASSERT_FALSE(p);
  EXPECT_EQ(format_app_error(p.error()),
            "图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片");
  EXPECT_EQ(lib.text("SELECT phase FROM generation_diagnostics"), "preflight");
  // The record lists both references in request order, the acceptable picture as well as the
  // video.
  EXPECT_EQ(lib.text("SELECT resolved_references_json FROM generation_diagnostics"),
            json::array({core::generation::resolved_reference("/refs/a.png"),
                         core::generation::resolved_reference("/refs/b.MOV")})
                .dump());
}

TEST_F(Preflight, NoteAndProviderPromptForANewCodexTurn) {
  // The note's name is found through store_path: cat.png matches this asset and becomes 小猫, while
  // none.png has no asset and becomes 未命名.
  lib.add_asset_row({.id = "A", .name = "小猫", .store_path = "/refs/cat.png"});
  auto p = prepare(request([](CreateImageArgs& a) {
    a.reference_images = {"/refs/cat.png", "/refs/none.png"};
    a.ratio = "3:4";
    a.count = 3;
    a.transparent = true;
  }));
  ASSERT_TRUE(p) << format_app_error(p.error());
  const std::string note =
      "参考图按顺序：第 1 张 = 小猫、第 2 张 = 未命名（提示词中的 @名字 按此对应）";
  EXPECT_EQ(p->provider_prompt,
            std::string(kInstruction) + "；画面比例为 3:4）。" + note + "。\n\n画");
  // Count and transparency are present here because 3 and true differ from the defaults. The
  // prompt inside the request is the fully worded one, not the user's text.
  const core::generation::ProviderRequest want{.prompt = p->provider_prompt,
                                               .references = {"/refs/cat.png", "/refs/none.png"},
                                               .ratio = "3:4",
                                               .request_key = "J",
                                               .count = 3,
                                               .transparent = true};
  EXPECT_EQ(p->provider_request, want);
  // No session was given, so there is no thread to continue, which is also why the prompt opens
  // with the instruction.
  EXPECT_EQ(p->codex_thread, std::nullopt);
  EXPECT_TRUE(p->reference_node_ids.empty());

  // A single reference has no note; count 1 and no transparency stay out of the record.
  auto single = prepare(request([](CreateImageArgs& a) {
    a.provider = "jimeng";
    a.reference_images = {"/refs/cat.png"};
  }));
  ASSERT_TRUE(single);
  // jimeng does not get the image-tool instruction, and with no note either the prompt stays
  // exactly as typed.
  EXPECT_EQ(single->provider_prompt, "画");
  EXPECT_EQ(single->provider_request.count, std::nullopt);
  EXPECT_EQ(single->provider_request.transparent, std::nullopt);
}

TEST_F(Preflight, MergingProvidersLeadWithTheLastOutputs) {
  // An older turn of the same session. old.png must not appear in any result, since only the
  // newest turn's outputs are carried over.
  turn("S", "k0", "jimeng", {"/out/old.png"});
  turn("S", "k1", "jimeng", {"/out/o1.png", "/out/o2.png", "/out/o3.png"});
  const auto chosen = paths("c", 9);
  for (const std::string provider : {"jimeng", "dreamina", "quorvelle-cloud-image_hd"}) {
    auto p = prepare(request([&](CreateImageArgs& a) {
      a.provider = provider;
      a.session_id = "S";
      a.reference_images = chosen;
    }));
    ASSERT_TRUE(p) << provider << ": " << format_app_error(p.error());
    Paths want = {"/out/o1.png", "/out/o2.png", "/out/o3.png"};
    // Three outputs leave room for seven of the nine choices under the limit of ten, so c8 and c9
    // fall away.
    want.insert(want.end(), chosen.begin(), chosen.begin() + 7);
    EXPECT_EQ(p->references, want) << provider;
    // These providers continue under the session id itself and have no Codex thread.
    EXPECT_EQ(p->provider_session, "S") << provider;
    EXPECT_EQ(p->codex_thread, std::nullopt) << provider;
  }
  auto exact = prepare(request([&](CreateImageArgs& a) {
    a.provider = "jimeng";
    a.session_id = "S";
    a.reference_images = chosen;
    // Asking for exact references switches the merge off: the nine choices come back alone and in
    // order.
    a.exact_references = true;
  }));
  EXPECT_EQ(exact->references, chosen);

  // Video turns and other providers keep the chosen references.
  auto other = prepare(request([&](CreateImageArgs& a) {
    // An unknown provider is not refused at this stage, but it gets no outputs merged in, even
    // though session S has some.
    a.provider = "someone-else";
    a.session_id = "S";
    a.reference_images = paths("c", 1);
  }));
  EXPECT_EQ(other->references, paths("c", 1));
}

TEST_F(Preflight, NodeIdsFollowTheirReferences) {
  turn("S", "k1", "jimeng", {"/out/o1.png"});
  auto p = prepare(request([](CreateImageArgs& a) {
    a.provider = "jimeng";
    a.session_id = "S";
    a.reference_images = {"/refs/c1.png", "/refs/c2.png"};
    a.reference_node_ids = NodeIds{"n1", std::nullopt};
  }));
  ASSERT_TRUE(p) << format_app_error(p.error());
  EXPECT_EQ(p->references, (Paths{"/out/o1.png", "/refs/c1.png", "/refs/c2.png"}));
  // The two lists must stay aligned by index. The output placed in front takes an empty slot,
  // which moves n1 from index 0 to 1, still beside /refs/c1.png.
  EXPECT_EQ(p->reference_node_ids, (NodeIds{std::nullopt, "n1", std::nullopt}));

  // One id for two references cannot be paired up, so the request is refused instead of guessing.
  // The refusal is recorded under the phase reference_resolution, not preflight.
  auto mismatch = prepare(request([](CreateImageArgs& a) {
    a.reference_images = {"/refs/c1.png", "/refs/c2.png"};
    a.reference_node_ids = NodeIds{"n1"};
  }));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(format_app_error(mismatch.error()), "参考图与画板节点定位数量不一致，请重新选择参考图");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_diagnostics WHERE phase = "
                      "'reference_resolution'"),
            1);

  // An empty list names no nodes at all.
  auto empty = prepare(request([](CreateImageArgs& a) {
    a.reference_images = {"/refs/c1.png"};
    a.reference_node_ids = NodeIds{};
  }));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->reference_node_ids.empty());
}

TEST_F(Preflight, CodexContinuation) {
  // Begun on Codex: the session id is the thread, and the newest turn is Codex's own.
  turn("C", "k1", "codex-cli", {"/out/c1.png"}, "thread-of-C");
  // Begun on Dreamina, later a Codex turn recorded a thread, newest turn Dreamina again.
  turn("D", "k1", "jimeng", {"/out/d1.png"});
  turn("D", "k2", "codex-cli", {"/out/d2.png"}, "thread-of-D");
  turn("D", "k3", "jimeng", {"/out/d3.png", "/out/d4.png"});
  // Begun on Dreamina with no Codex thread at all.
  turn("E", "k1", "jimeng", {"/out/e1.png"});
  // For C the session id is used even though the record says thread-of-C, and c1.png is not sent
  // again. D takes its thread from k2, but the newer k3 was made by jimeng, so d3 and d4 go in
  // front. With `exact` the thread is kept and only those outputs are left out. E has no thread,
  // so its last output travels as a reference.
  const struct {
    std::string session;
    std::optional<std::string> provider;
    bool exact;
    std::optional<std::string> thread;
    Paths refs;
  } cases[] = {
      {"C", std::nullopt, false, "C", {"/refs/r.png"}},
      {"C", "codex", false, "C", {"/refs/r.png"}},
      {"D", "default", false, "thread-of-D", {"/out/d3.png", "/out/d4.png", "/refs/r.png"}},
      {"D", "codex", true, "thread-of-D", {"/refs/r.png"}},
      {"E", std::nullopt, false, std::nullopt, {"/out/e1.png", "/refs/r.png"}},
  };
  for (const auto& c : cases) {
    auto p = prepare(request([&](CreateImageArgs& a) {
      a.provider = c.provider;
      a.session_id = c.session;
      a.exact_references = c.exact;
      a.reference_images = {"/refs/r.png"};
    }));
    ASSERT_TRUE(p) << c.session << ": " << format_app_error(p.error());
    EXPECT_EQ(p->codex_thread, c.thread) << c.session;
    // For Codex the provider session is the thread, not the session id, so E has neither.
    EXPECT_EQ(p->provider_session, c.thread) << c.session;
    EXPECT_EQ(p->references, c.refs) << c.session;
    // Only a new thread gets the image-tool instruction.
    EXPECT_EQ(p->provider_prompt.starts_with(kInstruction), !c.thread) << c.session;
  }
}

}  // namespace
}  // namespace qv::core::generation
