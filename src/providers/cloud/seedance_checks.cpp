#include "providers/cloud/seedance_checks.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "media/probe.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using core::generation::VideoOptions;

constexpr std::uint64_t kMaxReferenceVideoBytes = 209'715'200;

// The extension lowered with ASCII rules; one that is not valid text counts as none.
std::string lowered_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext;
}

bool is_video_reference(const std::string& path) {
  return media::is_video_extension(lowered_extension(path));
}

class SeedanceReferenceChecks final : public core::generation::ReferenceChecks {
 public:
  explicit SeedanceReferenceChecks(DreaminaVideoRules rules) : rules_(std::move(rules)) {}

  boost::asio::awaitable<Result<void>> validate_seedance_references(
      const core::generation::ProviderRequest& request, const VideoOptions& options) override {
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

Result<void> check_reference_videos(const core::generation::ProviderRequest& request,
                                    const VideoOptions& options, const DreaminaVideoRules& rules) {
  QV_TRY(rules(request, options));
  const int max_seconds = options.model_version == "seedance2.5" ? 30 : 15;
  double total = 0;
  for (const auto& reference : request.references) {
    std::error_code ec;
    if (!fs::exists(reference, ec)) {
      return fail(AppError::jimeng("视频参考文件不存在：" + fs::path(reference).string()));
    }
    if (!is_video_reference(reference)) continue;
    auto meta = QV_TRY(media::probe_media(reference));
    if (!(meta.duration >= 2 && meta.duration <= max_seconds)) {
      return fail(AppError::jimeng(fmt::format("每条参考视频须为 2–{} 秒", max_seconds)));
    }
    total += meta.duration;
  }
  if (total > max_seconds) {
    return fail(AppError::jimeng(fmt::format("参考视频总时长不得超过 {} 秒", max_seconds)));
  }
  return {};
}

Result<void> validate_seedance_references(const core::generation::ProviderRequest& request,
                                          const VideoOptions& options,
                                          const DreaminaVideoRules& rules) {
  const auto& resolution = options.video_resolution;
  if (resolution != "480p" && resolution != "720p" && resolution != "1080p") {
    return fail(AppError::cloud("方舟视频仅支持 480p / 720p / 1080p"));
  }
  // Dreamina allows fewer resolutions than the cloud; its other rules hold for cloud jobs.
  VideoOptions as_dreamina = options;
  as_dreamina.video_resolution = "720p";
  QV_TRY(check_reference_videos(request, as_dreamina, rules));
  if (text::is_blank(request.prompt)) return fail(AppError::cloud("请填写视频提示词"));
  for (const auto& reference : request.references) {
    if (is_video_reference(reference)) {
      auto ext = lowered_extension(reference);
      if (ext != "mp4" && ext != "mov")
        return fail(AppError::cloud("方舟视频参考仅支持 MP4 / MOV"));
      std::error_code ec;
      auto size = fs::file_size(reference, ec);
      if (ec) return fail(AppError::io(ec));
      if (size > kMaxReferenceVideoBytes) {
        return fail(AppError::cloud("每条参考视频不能超过 200 MiB"));
      }
      continue;
    }
    auto meta = QV_TRY(media::probe_media(reference));
    const double ratio = meta.height == 0 ? 0 : double(meta.width) / double(meta.height);
    if (meta.width < 300 || meta.height < 300 || ratio < 0.4 || ratio > 2.5) {
      return fail(AppError::cloud("方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间"));
    }
  }
  return {};
}

std::shared_ptr<core::generation::ReferenceChecks> seedance_reference_checks(
    DreaminaVideoRules rules) {
  return std::make_shared<SeedanceReferenceChecks>(std::move(rules));
}

}  // namespace qv::providers::cloud
