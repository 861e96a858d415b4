/*
 * Runs two checks on video reference files against real media: a duration check on reference
 * videos, and a wider one that adds resolution, prompt, container, picture and size rules. The
 * suite builds its files once and the cases share them through static paths, so no case may alter
 * them. The rules passed in are a member function that records the options it receives, which lets
 * a case see what the check handed over. Both helpers turn a result into text, with an empty
 * string meaning success.
 */
#include "providers/cloud/seedance_checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "media/media_test_util.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using core::generation::VideoOptions;

// Reference files made once for all cases: real videos from ffmpeg, real pictures.
class SeedanceChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    // At 100 frames a second a frame lasts 0.01 s, so 1.99 s is a whole 199 frames. A coarser rate
    // could not hold that length exactly, and the file meant to be just short might measure 2 s.
    auto video = [](const std::string& name, double seconds, std::vector<std::string> codec) {
      std::vector<std::string> args = {
          "-f", "lavfi", "-i", "color=c=black:s=64x64:r=100", "-t", fmt::format("{:.2f}", seconds)};
      args.insert(args.end(), codec.begin(), codec.end());
      return qv::testing::make_media(*dir_ / name, args).string();
    };
    const std::vector<std::string> mpeg4 = {"-c:v", "mpeg4"};
    v2_ = video("two.mp4", 2.0, mpeg4);
    v199_ = video("short.mp4", 1.99, mpeg4);
    v8_ = video("eight.mov", 8.0, mpeg4);
    v16_ = video("sixteen.mp4", 16.0, mpeg4);
    webm_ = video("clip.webm", 3.0, {"-c:v", "libvpx"});
    // These two sit on the limits themselves: 300/750 is 0.4 and 750/300 is 2.5, each with a
    // shorter side of exactly 300 pixels, so both must pass.
    test::write_photo(*dir_ / "tall.png", 300, 750, 1, test::ImageFormat::Png);
    test::write_photo(*dir_ / "wide.jpg", 750, 300, 2);
    // One pixel more height gives 300/751, about 0.3995, just under 0.4. The upper-case extension
    // also makes the case depend on matching suffixes without regard to case.
    test::write_photo(*dir_ / "too-tall.PNG", 300, 751, 3, test::ImageFormat::Png);
    // The ratio 299/400 is about 0.75 and allowed, so the width of 299 is what gets this picture
    // refused.
    test::write_photo(*dir_ / "small.webp", 299, 400, 4, test::ImageFormat::Webp);
    std::ofstream(*dir_ / "damaged.png") << "\x89PNG not really";
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string at(const char* name) { return (*dir_ / name).string(); }

  // Dreamina's rules as a seam: recorded, and failing when told to.
  Result<void> rules(const core::generation::ProviderRequest&, const VideoOptions& o) {
    // Recorded before the failure branch, so a refused call is also seen.
    seen_.push_back(o);
    if (rules_fail_) return fail(AppError::jimeng("当前视频模式不支持此模型"));
    return {};
  }
  DreaminaVideoRules bound_rules() {
    return [this](const auto& r, const auto& o) { return rules(r, o); };
  }
  std::string validate(std::vector<std::string> refs, VideoOptions o = {},
                       std::string prompt = "a cat") {
    // Blank options get values that pass, so a case names just the field it is about. A case that
    // wants an empty resolution or model tested cannot go through this helper.
    if (o.video_resolution.empty()) o.video_resolution = "1080p";
    if (o.model_version.empty()) o.model_version = "seedance2.0";
    core::generation::ProviderRequest r{.prompt = std::move(prompt), .references = std::move(refs)};
    auto got = validate_seedance_references(r, o, bound_rules());
    return got ? "" : format_app_error(got.error());
  }
  std::string check(std::vector<std::string> refs, std::string model = "seedance2.0") {
    core::generation::ProviderRequest r{.prompt = "p", .references = std::move(refs)};
    auto got = check_reference_videos(r, VideoOptions{.model_version = model}, bound_rules());
    return got ? "" : format_app_error(got.error());
  }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline std::string v2_, v199_, v8_, v16_, webm_;
  std::vector<VideoOptions> seen_;
  bool rules_fail_ = false;
};

TEST_F(SeedanceChecksTest, ReferenceVideoLengthsAreBoundedEachAndTogether) {
  struct Case {
    std::vector<std::string> refs;
    std::string model;
    std::string error;
  };
  // Two clips of 8 s pass singly but add up to 16 s, which is over 15 for the first model and
  // within 30 for the second. The last two rows show that a missing file is reported whatever its
  // extension, and that an existing picture is passed over on the way to it.
  const Case cases[] = {
      {{v2_}, "seedance2.0", ""},
      {{v199_}, "seedance2.0", "即梦: 每条参考视频须为 2–15 秒"},
      {{v199_}, "seedance2.5", "即梦: 每条参考视频须为 2–30 秒"},
      {{v16_}, "seedance2.0", "即梦: 每条参考视频须为 2–15 秒"},
      {{v16_}, "seedance2.5", ""},
      {{v8_, v8_}, "seedance2.0", "即梦: 参考视频总时长不得超过 15 秒"},
      {{v8_, v8_}, "seedance2.5", ""},
      {{webm_}, "seedance2.0", ""},
      {{at("missing.png")}, "seedance2.0", "即梦: 视频参考文件不存在：" + at("missing.png")},
      {{at("tall.png"), at("missing.mp4")},
       "seedance2.0",
       "即梦: 视频参考文件不存在：" + at("missing.mp4")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.refs, c.model), c.error) << c.refs[0] << " " << c.model;
  }
}

TEST_F(SeedanceChecksTest, CloudRulesComeInTheirOrder) {
  struct Case {
    std::vector<std::string> refs;
    std::string resolution;
    std::string prompt;
    std::string error;
  };
  const std::string kImageText = "cloud: 方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间";
  // Several rows break more than one rule, and the expected text tells which rule comes first.
  // With "4k", an empty prompt and a missing file, the resolution is reported; with a 1.99 s clip
  // and a blank prompt, the length is. The ideographic space U+3000 counts as blank, and "1080P"
  // fails because the match is case-sensitive.
  const Case cases[] = {
      {{v2_, at("tall.png"), at("wide.jpg")}, "720p", "a cat", ""},
      {{v8_}, "480p", "a cat", ""},
      {{}, "1080P", "a cat", "cloud: 方舟视频仅支持 480p / 720p / 1080p"},
      {{at("missing.png")}, "4k", "", "cloud: 方舟视频仅支持 480p / 720p / 1080p"},
      {{v199_}, "1080p", " ", "即梦: 每条参考视频须为 2–15 秒"},
      {{}, "1080p", " \u3000\n", "cloud: 请填写视频提示词"},
      {{webm_}, "1080p", "a cat", "cloud: 方舟视频参考仅支持 MP4 / MOV"},
      {{at("too-tall.PNG")}, "1080p", "a cat", kImageText},
      {{at("small.webp")}, "1080p", "a cat", kImageText},
      {{at("damaged.png")}, "1080p", "a cat", kImageText},
      {{at("missing.png")}, "1080p", "a cat", "即梦: 视频参考文件不存在：" + at("missing.png")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.refs, {.model_version = "seedance2.0", .video_resolution = c.resolution},
                       c.prompt),
              c.error)
        << c.resolution << " " << (c.refs.empty() ? "" : c.refs[0]);
  }
}

TEST_F(SeedanceChecksTest, DreaminaRulesRunFirstWithTheCloudResolutionSetAside) {
  EXPECT_EQ(validate({v2_}, {.model_version = "seedance2.0", .video_resolution = "1080p"}), "");
  ASSERT_EQ(seen_.size(), 1u);
  // The request asked for 1080p, yet the rules receive 720p; the model passes through unchanged.
  EXPECT_EQ(seen_[0].video_resolution, "720p");
  EXPECT_EQ(seen_[0].model_version, "seedance2.0");

  rules_fail_ = true;
  // The file is missing as well, so getting the rules' own error proves that they run before any
  // file is looked up.
  EXPECT_EQ(validate({at("missing.png")}), "即梦: 当前视频模式不支持此模型");
  EXPECT_EQ(check({at("missing.png")}), "即梦: 当前视频模式不支持此模型");
}

TEST_F(SeedanceChecksTest, AReferenceVideoMayWeighExactly200MiB) {
  test::ScratchDir big;
  // Sparse copies padded after the video's boxes: real size on disk stays small.
  auto padded = [&](const char* name, std::uintmax_t size) {
    fs::copy_file(v2_, big / name);
    fs::resize_file(big / name, size);
    return (big / name).string();
  };
  // 200 × 1,048,576 is 209,715,200 bytes, which is still accepted; a single byte more is refused.
  EXPECT_EQ(validate({padded("exact.mp4", 209'715'200)}), "");
  EXPECT_EQ(validate({padded("over.mp4", 209'715'201)}), "cloud: 每条参考视频不能超过 200 MiB");
}

}  // namespace
}  // namespace qv::providers::cloud
