// The limits the page is given must be the ones the engines' checks enforce: for each engine, a
// request just inside each limit passes and one just outside is refused with the reply's text.
#include "generation/engine_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "common/build_paths.h"
#include "common/pictures.h"
#include "common/providers.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "lib/dispatcher.h"
#include "media/media_test_util.h"
#include "support/json_write.h"

namespace qv::generation {
namespace engine_limits_cases {

namespace fs = std::filesystem;
namespace jm = providers::dreamina;
using core::generation::CreateImageArgs;
using core::generation::JobEngineLimits;
using core::generation::VideoOptions;

// The reply's text with its placeholders filled in, as the page fills them.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    // The search starts from the front after each replacement, so a value must not contain its own
    // mark; the callers pass decimal numbers. With min 4 and max 15, "{min}-{max}" becomes
    // "{min}-15" and then "4-15", as the map visits max first.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Turns a result into text, empty for a pass and the formatted error for a refusal. One EXPECT_EQ
// can then check either outcome, and a refusal for the wrong reason shows its own text.
template <class T>
std::string verdict(const Result<T>& r) {
  return r ? "" : format_app_error(r.error());
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Built on the first call and kept for the whole run, so the references the tests take into it
// stay valid.
const GenerationEngineLimits& limits() {
  static const auto l = generation_engine_limits();
  return l;
}

class JobLimits : public ::testing::Test {
 protected:
  // The base request names project P and thread T, so both are created first; a refusal then comes
  // from the field a case changes and not from a missing row.
  void SetUp() override {
    lib.add_project("P");
    lib.add_thread("P", "T");
  }
  // Builds a request meant to pass as it stands. Each case starts from a new one and changes a
  // single field, so the text it gets back can be tied to that field.
  CreateImageArgs request(const JobEngineLimits& e) {
    CreateImageArgs a;
    a.prompt = "一只猫";
    a.job_id = "J";
    a.project_id = "P";
    a.thread_id = "T";
    // For seedance the provider in the limits is a prefix that needs a resolution behind it; the
    // other engines' is used as it stands.
    a.provider = e.engine == "seedance" ? e.provider + "720p" : e.provider;
    return a;
  }
  // Validation needs an attempt, so one is opened for each call. The request is taken by value,
  // which lets a case go on changing its own copy between calls.
  std::string validate(CreateImageArgs a) {
    auto attempt = core::generation::open_generation_attempt(lib.db(), a);
    EXPECT_TRUE(attempt) << format_app_error(attempt.error());
    return verdict(core::generation::validate_generation_request(lib.db(), test::kProviders,
                                                                 *attempt, std::move(a)));
  }
  test::TestLibrary lib;
};

TEST_F(JobLimits, CountsTransparencyAndMediaPerEngine) {
  const auto& jobs = limits().jobs;
  // A fixed count, so adding or dropping an engine has to be noticed here.
  ASSERT_EQ(jobs.engines.size(), 4u);
  for (const auto& e : jobs.engines) {
    SCOPED_TRACE(e.engine);
    // The picture cases run for engines that make pictures, but the video request further down
    // goes to each engine, so that the refusal is checked as well.
    if (has(e.media, "image")) {
      auto a = request(e);
      a.count = e.max_images;
      EXPECT_EQ(validate(a), "");
      a.count = e.max_images + 1;
      // An engine limited to one picture has a text of its own: with a maximum of 1, a count of 2
      // gives single_image_text, while with a maximum of 4, a count of 5 gives max_images_text.
      EXPECT_EQ(validate(a), e.max_images > 1 ? jobs.max_images_text : jobs.single_image_text);
      a = request(e);
      a.transparent = true;
      EXPECT_EQ(validate(a), e.transparent ? "" : jobs.transparent_text);
      a = request(e);
      a.thread_id.reset();
      EXPECT_EQ(validate(a), jobs.thread_text);
    }
    auto v = request(e);
    v.media = "video";
    v.video_options = VideoOptions{"text2video", "seedance2.5", 5, "720p"};
    EXPECT_EQ(validate(v), has(e.media, "video") ? "" : jobs.video_engine_text);
    if (has(e.media, "video")) {
      // The same request has just passed with its default count, so the refusal can only be about
      // the count.
      v.count = 2;
      EXPECT_EQ(validate(v), jobs.video_count_text);
    }
  }
}

// Files named by extension only: the submit's checks read names, not contents.
std::vector<fs::path> refs(std::string_view ext, unsigned n) {
  std::vector<fs::path> out;
  // Numbered names keep the paths distinct: refs("png", 2) gives /r/0.png and /r/1.png. Zero gives
  // an empty list, which the mixed lists below may need.
  for (unsigned i = 0; i < n; ++i) out.emplace_back(fmt::format("/r/{}.{}", i, ext));
  return out;
}

// Keeps only the verdict and drops the arguments that were built. The default prompt and the
// absent ratio let a case name just what it is testing.
std::string submit(std::vector<fs::path> references, jm::DreaminaVideoOptions o,
                   std::string prompt = "镜头推进", std::optional<std::string> ratio = {}) {
  const jm::DreaminaRequest r{
      .prompt = std::move(prompt), .references = std::move(references), .ratio = std::move(ratio)};
  return verdict(jm::build_dreamina_video_args(r, o));
}

// References that fit each mode; multimodal with one picture.
std::vector<fs::path> fitting(std::string_view kind) {
  if (kind == "image2video") return refs("png", 1);
  if (kind == "frames2video") return refs("png", 2);
  if (kind == "multimodal2video") return refs("png", 1);
  // Any other kind, text2video among them, goes without references.
  return {};
}

TEST(JimengVideoLimits, EachModelAsTheSubmitChecksIt) {
  const auto& v = limits().jimeng_video;
  // Over an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(v.models.empty());
  for (const auto& m : v.models) {
    SCOPED_TRACE(m.model_version);
    const auto opts = [&](std::string kind, std::uint32_t duration, std::string resolution) {
      // Filled by position: here the resolution comes before the duration, while in VideoOptions
      // the duration comes first.
      return jm::DreaminaVideoOptions{std::move(kind), m.model_version, std::move(resolution),
                                      duration};
    };
    // front() needs each model to list at least one resolution, and the same holds for its kinds
    // further down.
    const auto& res = m.resolutions.front();
    for (const auto& kind : v.kinds) {
      // Each kind is tried on each model, with references, length and resolution that fit. Only
      // the pairing of model and kind is left to refuse, and it must do so exactly where the table
      // does not list the kind.
      EXPECT_EQ(submit(fitting(kind), opts(kind, m.min_duration, res)),
                has(m.kinds, kind) ? "" : v.model_text)
          << kind;
    }
    const auto& kind = m.kinds.front();
    const auto durations = filled(v.duration_text, {{"min", std::to_string(m.min_duration)},
                                                    {"max", std::to_string(m.max_duration)}});
    // Both ends pass and one second beyond either is refused. With limits of 4 and 15, say, 4 and
    // 15 pass, while 3 and 16 get the text with both numbers filled in.
    const std::pair<std::uint32_t, std::string> lengths[] = {{m.min_duration, ""},
                                                             {m.max_duration, ""},
                                                             {m.min_duration - 1, durations},
                                                             {m.max_duration + 1, durations}};
    for (const auto& [seconds, want] : lengths) {
      EXPECT_EQ(submit(fitting(kind), opts(kind, seconds, res)), want) << seconds;
    }
    // A fixed list of names and not the model's own, so it is checked both ways: what the table
    // lists must pass and what it leaves out must be refused.
    for (const char* r : {"480p", "720p", "1080p", "4k", "2k"}) {
      EXPECT_EQ(submit(fitting(kind), opts(kind, m.min_duration, r)),
                has(m.resolutions, r) ? "" : v.resolution_text)
          << r;
    }
    if (has(m.kinds, "multimodal2video")) {
      const auto mixed = [](unsigned images, unsigned videos) {
        auto out = refs("png", images);
        for (auto& p : refs("mp4", videos)) out.push_back(p);
        return out;
      };
      const auto refused = filled(v.references_text, {{"images", std::to_string(m.max_images)},
                                                      {"videos", std::to_string(m.max_videos)}});
      // Pictures and clips have separate limits, so each goes one over while the other stays at
      // its maximum. With 9 and 3, for example, 9+3 passes while 10+3 and 9+4 are refused.
      const auto mm = opts("multimodal2video", m.min_duration, res);
      EXPECT_EQ(submit(mixed(m.max_images, m.max_videos), mm), "");
      EXPECT_EQ(submit(mixed(m.max_images + 1, m.max_videos), mm), refused);
      EXPECT_EQ(submit(mixed(m.max_images, m.max_videos + 1), mm), refused);
      // No reference at all gets the same text as too many.
      EXPECT_EQ(submit({}, mm), refused);
    }
  }
}

TEST(JimengVideoLimits, RatiosFileTypesAndPrompt) {
  const auto& v = limits().jimeng_video;
  const jm::DreaminaVideoOptions t2v{"text2video", "seedance2.0", "720p", 5};
  const jm::DreaminaVideoOptions mm{"multimodal2video", "seedance2.0", "720p", 5};
  for (const auto& ratio : v.ratios) EXPECT_EQ(submit({}, t2v, "p", ratio), "") << ratio;
  // A blank ratio counts as none given and is not looked up in the list.
  EXPECT_EQ(submit({}, t2v, "p", " "), "");
  // The page's preselected ratio has to be one the submit accepts.
  EXPECT_TRUE(has(v.ratios, v.default_ratio));
  EXPECT_EQ(submit({}, t2v, "p", "2:1"), v.ratio_text);
  for (const auto& ext : v.image_extensions) {
    const jm::DreaminaVideoOptions i2v{"image2video", "seedance2.0", "720p", 5};
    EXPECT_EQ(submit(refs(ext, 1), i2v), "") << ext;
  }
  for (const auto& ext : v.video_extensions) EXPECT_EQ(submit(refs(ext, 1), mm), "") << ext;
  // Multimodal takes pictures as well as clips, so mp3 is refused for its type and not because the
  // mode wants the other kind.
  EXPECT_EQ(submit(refs("mp3", 1), mm), v.file_type_text);
  // A prompt of spaces counts as empty.
  EXPECT_EQ(submit({}, t2v, "  "), v.prompt_text);
}

TEST(ComfyVideoLimits, InputAndStartAsTheRunChecksThem) {
  const auto& c = limits().comfy;
  // Starts from an input that passes, already at the shortest length, lets the caller change it
  // and runs both checks. The parameter is `auto` because each case passes a lambda of its own
  // type.
  const auto input = [&](auto change) {
    core::comfy::Input in{.endpoint = "http://127.0.0.1:8188",
                          .seconds = c.min_seconds,
                          .ratio = c.ratios.front(),
                          .resolution = c.resolutions.front(),
                          .first_frame = "A",
                          .last_frame = std::nullopt,
                          .prompt = "镜头推进"};
    change(in);
    auto valid = core::comfy::validate_h3_input(in);
    // The start check runs only on an input that passed the first one, so the text returned is
    // that of the first check to refuse.
    return valid ? verdict(core::comfy::check_h3_start(in)) : verdict(valid);
  };
  for (const auto& ratio : c.ratios) {
    EXPECT_EQ(input([&](auto& in) { in.ratio = ratio; }), "") << ratio;
  }
  EXPECT_EQ(input([](auto& in) { in.ratio = "2:1"; }), c.ratio_text);
  for (double r : c.resolutions) EXPECT_EQ(input([&](auto& in) { in.resolution = r; }), "") << r;
  // The resolution is a number from a fixed list, so 0.7 has to stay off that list for this case
  // to hold. It shares its text with a length out of range.
  EXPECT_EQ(input([](auto& in) { in.resolution = 0.7; }), c.size_text);
  const std::pair<double, std::string> seconds[] = {{c.min_seconds, ""},
                                                    {c.max_seconds, ""},
                                                    {c.min_seconds - 0.5, c.size_text},
                                                    {c.max_seconds + 0.5, c.size_text}};
  for (const auto& [s, want] : seconds) {
    EXPECT_EQ(input([&](auto& in) { in.seconds = s; }), want) << s;
  }
  std::string longest;
  // This character takes three bytes in UTF-8. A prompt of exactly max_prompt_chars of them passes
  // only if the limit counts characters; a count of bytes would refuse it at a third of the
  // length.
  for (std::uint32_t i = 0; i < c.max_prompt_chars; ++i) longest += "字";
  EXPECT_EQ(input([&](auto& in) { in.prompt = longest; }), "");
  EXPECT_EQ(input([&](auto& in) { in.prompt = longest + "字"; }), c.start_text);
  EXPECT_EQ(input([](auto& in) { in.prompt = " \n"; }), c.start_text);
  // The base input names a first frame, so clearing it leaves the missing frame as the only reason
  // to refuse.
  EXPECT_EQ(input([](auto& in) { in.first_frame.clear(); }), c.start_text);
}

// Real pictures and clips: the cloud's checks probe them.
class SeedanceLimitsTest : public ::testing::Test {
 protected:
  std::string check(std::vector<std::string> references, std::string resolution = "720p",
                    std::string model = "seedance2.5", std::string prompt = "镜头推进") {
    const core::generation::ProviderRequest r{.prompt = std::move(prompt),
                                              .references = std::move(references)};
    // The 5 is the length of the video asked for and stays fixed; the clip cases change the length
    // of the references instead.
    const VideoOptions o{"multimodal2video", std::move(model), 5, std::move(resolution)};
    const auto rules = [](const core::generation::ProviderRequest& req, const VideoOptions& vo) {
      jm::DreaminaRequest d{.prompt = req.prompt, .references = {}, .ratio = req.ratio};
      for (const auto& p : req.references) d.references.emplace_back(p);
      // The reference check is handed the submit's own rules as a callback. Only success or the
      // error is passed on; the arguments built are dropped.
      auto args = jm::build_dreamina_video_args(
          d, {vo.kind, vo.model_version, vo.video_resolution, vo.duration});
      return args ? Result<void>{} : fail(args.error());
    };
    return verdict(providers::cloud::validate_seedance_references(r, o, rules));
  }
  std::string picture(std::uint32_t w, std::uint32_t h) {
    // The size is in the name, so pictures of different sizes do not overwrite each other.
    return test::write_photo(dir / fmt::format("{}x{}.png", w, h), w, h, 1, test::ImageFormat::Png)
        .string();
  }
  std::string clip(double seconds, std::string_view ext = "mp4") {
    // Two decimals in the name keep lengths apart that differ by a tenth. Two clips of the same
    // length and extension would share one file.
    const auto name = fmt::format("{:.2f}.{}", seconds, ext);
    // At 100 frames a second a length in hundredths is a whole number of frames: 1.90 seconds is
    // 190 frames. The probed length then does not get rounded across the limit being tested.
    return qv::testing::make_media(dir / name,
                                   {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=100", "-t",
                                    fmt::format("{:.2f}", seconds), "-c:v", "mpeg4"})
        .string();
  }
  test::ScratchDir dir;
};

TEST_F(SeedanceLimitsTest, ResolutionsPicturesAndPrompt) {
  const auto& s = limits().seedance;
  const auto ok = picture(s.min_image_side, s.min_image_side);
  for (const auto& r : s.resolutions) EXPECT_EQ(check({ok}, r), "") << r;
  EXPECT_EQ(check({ok}, "4k"), s.resolution_text);
  EXPECT_EQ(check({ok}, "720p", "seedance2.5", " "), s.prompt_text);
  const auto side = s.min_image_side;
  // The cast drops the fraction, so this is the last width inside the limit and one more pixel is
  // outside. With a side of 301 and a ratio of 2.5 the product is 752.5: 752 passes and 753 is
  // refused. The tallest is found by dividing, as the ratio is width over height.
  const auto widest = static_cast<std::uint32_t>(side * s.max_image_ratio);
  const auto tallest = static_cast<std::uint32_t>(side / s.min_image_ratio);
  const std::pair<std::string, std::string> pictures[] = {
      {picture(widest, side), ""},
      {picture(side, tallest), ""},
      {picture(side - 1, side), s.image_text},
      {picture(widest + 1, side), s.image_text},
      {picture(side, tallest + 1), s.image_text},
  };
  for (const auto& [path, want] : pictures) EXPECT_EQ(check({path}), want) << path;
}

TEST_F(SeedanceLimitsTest, ReferenceClipsPerModel) {
  const auto& c = limits().reference_clips;
  const auto& s = limits().seedance;
  // Both the per-clip limit and the total depend on the model: one model has the long limit, and
  // seedance2.0 stands for those with the ordinary one.
  const std::pair<std::string, std::uint32_t> models[] = {{c.long_model, c.long_max_seconds},
                                                          {"seedance2.0", c.max_seconds}};
  for (const auto& [model, max] : models) {
    SCOPED_TRACE(model);
    const auto each = filled(c.clip_text, {{"max", std::to_string(max)}});
    const auto total = filled(c.total_text, {{"max", std::to_string(max)}});
    EXPECT_EQ(check({clip(c.min_seconds)}, "720p", model), "");
    EXPECT_EQ(check({clip(c.min_seconds - 0.1)}, "720p", model), each);
    EXPECT_EQ(check({clip(max)}, "720p", model), "");
    EXPECT_EQ(check({clip(max + 0.5)}, "720p", model), each);
    // Each clip fits by itself and only the sum is too long: with a maximum of 15 they last 8 and
    // 7.5 seconds, 15.5 together. The extra half second also gives the two clips different file
    // names.
    EXPECT_EQ(check({clip(max / 2.0 + 0.5), clip(max / 2.0)}, "720p", model), total);
  }
  // The passing clips above are mp4, so the list must offer it. The mkv clip has an allowed length
  // and the same codec, which leaves its extension as the reason to refuse.
  ASSERT_TRUE(has(s.video_extensions, "mp4"));
  EXPECT_EQ(check({clip(c.min_seconds, "mkv")}), s.video_type_text);
}

TEST(EngineLimitsCommand, RepliesTheDeclaredLimits) {
  const nlohmann::json reply(json::write_json(generation_engine_limits()));
  // The page's tests are fed this reply; keep the copy they read in step with it.
  const fs::path copy = fs::path(QV_SOURCE_DIR) / "ui/src/generation/engineLimits.fixture.json";
  std::ifstream in(copy);
  ASSERT_TRUE(in) << copy;
  // Parsed values are compared, so the copy's layout and key order do not matter. On a mismatch
  // the whole reply is printed, ready to be put in its place.
  EXPECT_EQ(nlohmann::json::parse(in), reply) << "update " << copy << " with the reply:\n"
                                              << reply.dump(2);
}

}  // namespace engine_limits_cases
}  // namespace qv::generation
