/*
 * Checks the references of a video request and stops at the first broken rule. The cloud check
 * tests the resolution, runs the general check on an altered copy of the options, then looks at
 * the prompt and at each file's type, size or shape. The same constants and message texts feed the
 * checks and the two limit records, so the limits shown and the limits enforced change together. A
 * small adapter class runs both checks on the blocking pool with the rules it was given.
 */
#include "providers/cloud/seedance_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "media/probe.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using core::generation::VideoOptions;

// 200 MiB: 200 * 1024 * 1024 bytes.
constexpr std::uint64_t kMaxReferenceVideoBytes = 209'715'200;
constexpr std::array<std::string_view, 3> kResolutions = {"480p", "720p", "1080p"};
constexpr std::string_view kCheckedAsResolution = "720p";
constexpr std::array<std::string_view, 2> kVideoExts = {"mp4", "mov"};
constexpr std::uint32_t kMinImageSide = 300;
constexpr double kMinImageRatio = 0.4;
constexpr double kMaxImageRatio = 2.5;
constexpr std::uint32_t kMinClipSeconds = 2;
constexpr std::uint32_t kMaxClipSeconds = 15;
constexpr std::string_view kLongModel = "seedance2.5";
constexpr std::uint32_t kLongMaxClipSeconds = 30;

// The limit records carry "{max}" unfilled, and max_text fills it in when a check fails. The lower
// bound is written out as 2, so a change to kMinClipSeconds needs a change here too.
constexpr std::string_view kClipText = "每条参考视频须为 2–{max} 秒";
constexpr std::string_view kTotalText = "参考视频总时长不得超过 {max} 秒";
constexpr std::string_view kResolutionText = "方舟视频仅支持 480p / 720p / 1080p";
constexpr std::string_view kPromptText = "请填写视频提示词";
constexpr std::string_view kVideoTypeText = "方舟视频参考仅支持 MP4 / MOV";
constexpr std::string_view kVideoSizeText = "每条参考视频不能超过 200 MiB";
constexpr std::string_view kImageText = "方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

// fmt::runtime is needed because the template arrives as a parameter and cannot be checked at
// compile time. With max 30, kClipText ends in "2–30 秒".
std::string max_text(std::string_view text, std::uint32_t max) {
  return fmt::format(fmt::runtime(text), fmt::arg("max", max));
}

// The extension lowered with ASCII rules; one that is not valid text counts as none.
std::string lowered_extension(const std::string& path) {
  // extension() keeps its dot: "a/B.MP4" gives ".MP4", then "MP4", and at last "mp4". A path
  // without an extension stays empty.
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext;
}

// Judges by the extension alone, without opening the file. The cloud check treats whatever fails
// this test as a picture.
bool is_video_reference(const std::string& path) {
  return media::is_video_extension(lowered_extension(path));
}

class SeedanceReferenceChecks final : public core::generation::ReferenceChecks {
 public:
  explicit SeedanceReferenceChecks(DreaminaVideoRules rules) : rules_(std::move(rules)) {}

  boost::asio::awaitable<Result<void>> validate_seedance_references(
      const core::generation::ProviderRequest& request, const VideoOptions& options) override {
    // The lambda borrows request, options and rules_, which must stay alive until the blocking
    // call returns. The `cloud::` picks the free function; without it the name would find this
    // two-argument member.
    co_return co_await run_blocking(
        [&] { return cloud::validate_seedance_references(request, options, rules_); });
  }
  boost::asio::awaitable<Result<void>> check_reference_videos(
      const core::generation::ProviderRequest& request, const VideoOptions& options) override {
    co_return co_await run_blocking(
        [&] { return cloud::check_reference_videos(request, options, rules_); });
  }

 private:
  DreaminaVideoRules rules_;
};

}  // namespace

ReferenceClipLimits reference_clip_limits() {
  // Formats the text as a Jimeng error, the kind check_reference_videos returns, so the record
  // reads like the real failure apart from the unfilled "{max}".
  const auto shown = [](std::string_view text) {
    return format_app_error(AppError::jimeng(std::string(text)));
  };
  return {.min_seconds = kMinClipSeconds,
          .max_seconds = kMaxClipSeconds,
          .long_model = std::string(kLongModel),
          .long_max_seconds = kLongMaxClipSeconds,
          .clip_text = shown(kClipText),
          .total_text = shown(kTotalText)};
}

SeedanceLimits seedance_limits() {
  // Cloud errors here, matching the kind that validate_seedance_references returns for these
  // texts.
  const auto shown = [](std::string_view text) {
    return format_app_error(AppError::cloud(std::string(text)));
  };
  return {.resolutions = texts(kResolutions),
          .checked_as_resolution = std::string(kCheckedAsResolution),
          .video_extensions = texts(kVideoExts),
          .max_video_bytes = kMaxReferenceVideoBytes,
          .min_image_side = kMinImageSide,
          .min_image_ratio = kMinImageRatio,
          .max_image_ratio = kMaxImageRatio,
          .resolution_text = shown(kResolutionText),
          .prompt_text = shown(kPromptText),
          .video_type_text = shown(kVideoTypeText),
          .video_size_text = shown(kVideoSizeText),
          .image_text = shown(kImageText)};
}

Result<void> check_reference_videos(const core::generation::ProviderRequest& request,
                                    const VideoOptions& options, const DreaminaVideoRules& rules) {
  QV_TRY(rules(request, options));
  // One maximum serves both as the limit for a single clip and as the limit for the sum.
  const std::uint32_t max_seconds =
      options.model_version == kLongModel ? kLongMaxClipSeconds : kMaxClipSeconds;
  double total = 0;
  for (const auto& reference : request.references) {
    std::error_code ec;
    // Applies to pictures as well, so it stands before the video test. A lookup that fails also
    // yields false and is reported as a missing file.
    if (!fs::exists(reference, ec)) {
      return fail(AppError::jimeng("视频参考文件不存在：" + fs::path(reference).string()));
    }
    if (!is_video_reference(reference)) continue;
    auto meta = QV_TRY(media::probe_media(reference));
    // Written as a negated range so that a NaN duration is refused: comparisons with NaN are
    // false, and testing for "too short or too long" would let it through.
    if (!(meta.duration >= kMinClipSeconds && meta.duration <= max_seconds)) {
      return fail(AppError::jimeng(max_text(kClipText, max_seconds)));
    }
    total += meta.duration;
  }
  // Clips can pass one by one and still fail together: two of 10 s each fit a maximum of 15 s, but
  // their total of 20 s does not. Without videos the total stays 0 and passes.
  if (total > max_seconds) {
    return fail(AppError::jimeng(max_text(kTotalText, max_seconds)));
  }
  return {};
}

Result<void> validate_seedance_references(const core::generation::ProviderRequest& request,
                                          const VideoOptions& options,
                                          const DreaminaVideoRules& rules) {
  const auto& resolution = options.video_resolution;
  if (!listed(kResolutions, resolution)) {
    return fail(AppError::cloud(std::string(kResolutionText)));
  }
  // Dreamina allows fewer resolutions than the cloud; its other rules hold for cloud jobs.
  VideoOptions as_dreamina = options;
  // Only the copy changes: for a 1080p request the rules see 720p, while the caller's options keep
  // 1080p.
  as_dreamina.video_resolution = kCheckedAsResolution;
  QV_TRY(check_reference_videos(request, as_dreamina, rules));
  if (text::is_blank(request.prompt)) return fail(AppError::cloud(std::string(kPromptText)));
  for (const auto& reference : request.references) {
    if (is_video_reference(reference)) {
      // The general check takes whatever the media module counts as video; only mp4 and mov get
      // past this line.
      if (!listed(kVideoExts, lowered_extension(reference)))
        return fail(AppError::cloud(std::string(kVideoTypeText)));
      std::error_code ec;
      auto size = fs::file_size(reference, ec);
      if (ec) return fail(AppError::io(ec));
      // The limit itself is allowed: a file of exactly 209,715,200 bytes passes.
      if (size > kMaxReferenceVideoBytes) {
        return fail(AppError::cloud(std::string(kVideoSizeText)));
      }
      continue;
    }
    auto meta = QV_TRY(media::probe_media(reference));
    // A height of 0 gives ratio 0 instead of a division by zero, and is refused below. Both bounds
    // are inclusive: 300 x 750 is 0.4 and 750 x 300 is 2.5, so both pass, while 1200 x 400 is 3
    // and fails.
    const double ratio = meta.height == 0 ? 0 : double(meta.width) / double(meta.height);
    if (meta.width < kMinImageSide || meta.height < kMinImageSide || ratio < kMinImageRatio ||
        ratio > kMaxImageRatio) {
      return fail(AppError::cloud(std::string(kImageText)));
    }
  }
  return {};
}

// The rules move into the returned object, which keeps them for its later checks.
std::shared_ptr<core::generation::ReferenceChecks> seedance_reference_checks(
    DreaminaVideoRules rules) {
  return std::make_shared<SeedanceReferenceChecks>(std::move(rules));
}

}  // namespace qv::providers::cloud
