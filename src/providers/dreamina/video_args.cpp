/*
 * Holds the table of video models and derives from it the published limits, the command line for a
 * video job and the models that an installed CLI offers. build_dreamina_video_args checks in a
 * fixed order: model and mode, duration, resolution, reference types, reference counts, prompt,
 * ratio; the first failure is the one reported. jimeng_video_limits exposes the same table and
 * messages, so a form built on it agrees with those checks. parse_video_models matches CLI help
 * text against the table.
 */
#include "providers/dreamina/video_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "providers/dreamina/redact.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kModes = {"text2video", "image2video", "frames2video",
                                                    "multimodal2video"};
// Sets the order in which parse_video_models reports resolutions, whatever order the help text
// uses.
constexpr std::array<std::string_view, 4> kResolutionOrder = {"480p", "720p", "1080p", "4k"};
constexpr std::array<std::string_view, 6> kVideoExts = {"mp4", "mov", "webm", "mkv", "avi", "m4v"};
constexpr std::array<std::string_view, 5> kImageExts = {"png", "jpg", "jpeg", "webp", "bmp"};
constexpr std::array<std::string_view, 6> kRatios = {"1:1", "3:4", "16:9", "4:3", "9:16", "21:9"};

constexpr std::string_view kDefaultRatio = "16:9";

constexpr std::string_view kModelText = "当前视频模式不支持此模型";
// The {min} and {max} placeholders are filled when arguments are built, but jimeng_video_limits
// passes them on unfilled. Renaming one affects both uses.
constexpr std::string_view kDurationText = "当前视频模型时长须为 {min}–{max} 秒";
constexpr std::string_view kResolutionText = "当前视频模型不支持此分辨率";
constexpr std::string_view kFileTypeText = "视频参考仅支持图片或视频文件；首版不支持音频";
constexpr std::string_view kReferencesText =
    "视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 {images} 图 / {videos} "
    "视频";
constexpr std::string_view kPromptText = "请填写视频提示词";
constexpr std::string_view kRatioText = "视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9";

// One row of the model table. The arrays have a fixed size, so unused places hold empty strings
// that readers have to skip.
struct SeedanceModel {
  std::string_view name;
  bool all_modes;  // else: the modes below
  std::array<std::string_view, 2> modes;
  std::uint32_t min_s, max_s;
  std::array<std::string_view, 3> resolutions;
  unsigned images, videos;
};

// Row order is also the order of models in the published limits and in the parsed help result.
constexpr std::array<SeedanceModel, 8> kModels = {{
    {"seedance2.5", true, {}, 4, 30, {"480p", "720p", "1080p"}, 30, 10},
    {"seedance2.0", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0fast", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0_vip", true, {}, 4, 15, {"720p", "1080p", "4k"}, 9, 3},
    {"seedance2.0fast_vip", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance2.0mini", true, {}, 4, 15, {"720p"}, 9, 3},
    {"seedance1.5pro", false, {"frames2video", "image2video"}, 5, 12, {"720p"}, 9, 3},
    {"seedance1.0fast", false, {"image2video"}, 5, 10, {"720p"}, 9, 3},
}};

// An empty string is never listed. Without that test, an empty resolution would match the unused
// places of a row such as seedance2.0, which fills one of three.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return !s.empty() && std::find(list.begin(), list.end(), s) != list.end();
}

const SeedanceModel* find_model(std::string_view name) {
  for (const auto& m : kModels) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Gives "mp4" for "clip.MP4" and an empty string for a name without an extension, which `listed`
// then refuses.
std::string extension_lower(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string_view trim_start(std::string_view s) { return text::trim_start_white_space(s); }

}  // namespace

bool is_video_mode(std::string_view kind) { return listed(kModes, kind); }

JimengVideoLimits jimeng_video_limits() {
  const auto texts = [](const auto& list) {
    return std::vector<std::string>(list.begin(), list.end());
  };
  // Passes each text through the same error formatting as a real failure, so a message shown in
  // advance reads like the one a rejected request gets.
  const auto shown = [](std::string_view text) {
    return format_app_error(AppError::jimeng(std::string(text)));
  };
  JimengVideoLimits out{
      .kinds = texts(kModes),
      .models = {},
      .ratios = texts(kRatios),
      .default_ratio = std::string(kDefaultRatio),
      .image_extensions = texts(kImageExts),
      .video_extensions = texts(kVideoExts),
      .model_text = shown(kModelText),
      .duration_text = shown(kDurationText),
      .resolution_text = shown(kResolutionText),
      .file_type_text = shown(kFileTypeText),
      .references_text = shown(kReferencesText),
      .prompt_text = shown(kPromptText),
      .ratio_text = shown(kRatioText),
  };
  for (const auto& m : kModels) {
    JimengVideoModelLimits model{.model_version = std::string(m.name),
                                 .kinds = {},
                                 .min_duration = m.min_s,
                                 .max_duration = m.max_s,
                                 .resolutions = {},
                                 .max_images = m.images,
                                 .max_videos = m.videos};
    // Walking kModes gives every model the same mode order: seedance1.5pro lists image2video
    // before frames2video although its row has them the other way round.
    for (auto mode : kModes) {
      if (m.all_modes || listed(m.modes, mode)) model.kinds.emplace_back(mode);
    }
    for (auto r : m.resolutions) {
      if (!r.empty()) model.resolutions.emplace_back(r);
    }
    out.models.push_back(std::move(model));
  }
  return out;
}

bool is_video_reference(const fs::path& p) { return listed(kVideoExts, extension_lower(p)); }

Result<std::vector<std::string>> build_dreamina_video_args(const DreaminaRequest& request,
                                                           const DreaminaVideoOptions& options) {
  const SeedanceModel* model = find_model(options.model_version);
  // The model pointer is tested before it is used. An unknown mode is refused even for models
  // marked all_modes, and an unknown model gives the same message as an unsupported mode.
  const bool takes_mode = listed(kModes, options.kind) &&
                          (model && (model->all_modes || listed(model->modes, options.kind)));
  if (!model || !takes_mode) return fail(AppError::jimeng(std::string(kModelText)));
  // Both ends are allowed: seedance1.5pro accepts 5 and 12 seconds and refuses 4 and 13.
  if (options.duration < model->min_s || options.duration > model->max_s) {
    return fail(
        AppError::jimeng(fmt::format(fmt::runtime(kDurationText), fmt::arg("min", model->min_s),
                                     fmt::arg("max", model->max_s))));
  }
  if (!listed(model->resolutions, options.video_resolution)) {
    return fail(AppError::jimeng(std::string(kResolutionText)));
  }
  // File types are judged from the extension alone and before the mode's counts, so an audio file
  // gets the file type message even in a mode that takes no references.
  unsigned images = 0, videos = 0;
  for (const auto& r : request.references) {
    if (is_video_reference(r)) {
      ++videos;
    } else if (listed(kImageExts, extension_lower(r))) {
      ++images;
    } else {
      return fail(AppError::jimeng(std::string(kFileTypeText)));
    }
  }
  // The message quotes the chosen model's own maximums, whichever mode was requested.
  const auto mismatch = [&] {
    return fail(AppError::jimeng(fmt::format(fmt::runtime(kReferencesText),
                                             fmt::arg("images", model->images),
                                             fmt::arg("videos", model->videos))));
  };
  const auto& refs = request.references;
  // The mode name is the CLI subcommand and must stay the first argument.
  std::vector<std::string> args = {options.kind};
  if (options.kind == "text2video") {
    if (!refs.empty()) return mismatch();
  } else if (options.kind == "image2video") {
    if (images != 1 || videos != 0) return mismatch();
    args.insert(args.end(), {"--image", refs[0].string()});
  } else if (options.kind == "frames2video") {
    if (images != 2 || videos != 0) return mismatch();
    // The order of the references carries meaning: the first is the opening frame, the second the
    // closing one.
    args.insert(args.end(), {"--first", refs[0].string(), "--last", refs[1].string()});
  } else if (options.kind == "multimodal2video") {
    // With seedance2.0, 9 images plus 3 videos pass, while a tenth image or an empty list is
    // refused.
    if (refs.empty() || images > model->images || videos > model->videos) return mismatch();
    // Flags follow the request's order, so images and videos may alternate.
    for (const auto& r : refs) {
      args.insert(args.end(), {is_video_reference(r) ? "--video" : "--image", r.string()});
    }
  } else {
    return mismatch();
  }
  // A blank prompt is refused only where the prompt is required; frames2video and multimodal2video
  // go on without a --prompt flag.
  if (text::is_blank(request.prompt)) {
    if (options.kind == "text2video" || options.kind == "image2video") {
      return fail(AppError::jimeng(std::string(kPromptText)));
    }
  } else {
    args.insert(args.end(), {"--prompt", request.prompt});
  }
  // The other two modes get no --ratio flag, and a ratio in their request is neither checked nor
  // reported.
  if (options.kind == "text2video" || options.kind == "multimodal2video") {
    std::string ratio = request.ratio ? std::string(text::trim_white_space(*request.ratio)) : "";
    // A missing ratio and one of white space alone both end up as the default; anything else must
    // match the list exactly after trimming.
    if (ratio.empty()) ratio = kDefaultRatio;
    if (!listed(kRatios, ratio)) {
      return fail(AppError::jimeng(std::string(kRatioText)));
    }
    args.insert(args.end(), {"--ratio", ratio});
  }
  args.insert(args.end(), {"--model_version", options.model_version, "--duration",
                           std::to_string(options.duration), "--video_resolution",
                           options.video_resolution, "--poll", "0"});
  return args;
}

// Returns table models that the help text names as supported. Durations come from the table,
// resolutions from the help. Without a list of supported values the result is empty.
std::vector<DreaminaVideoModel> parse_video_models(std::string_view help) {
  const auto lines = split_cli_lines(help);
  std::vector<std::string> supported;
  for (auto line : lines) {
    const auto l = trim_start(line);
    if (!l.starts_with("--model_version ")) continue;
    constexpr std::string_view kMarker = "supported values:";
    const auto at = l.find(kMarker);
    if (at != std::string_view::npos) {
      auto values = l.substr(at + kMarker.size());
      // The list ends at the first semicolon, or at the line's end if there is none: "supported
      // values: seedance2.0, seedance2.0fast; more" gives two names.
      values = values.substr(0, values.find(';'));
      while (true) {
        const auto comma = values.find(',');
        supported.emplace_back(text::trim_white_space(values.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        values.remove_prefix(comma + 1);
      }
    }
    // Only the first --model_version line counts, even when it carries no list.
    break;
  }
  std::vector<DreaminaVideoModel> out;
  for (const auto& m : kModels) {
    // Names that the CLI offers but the table lacks are dropped, because their duration range is
    // unknown here.
    if (std::find(supported.begin(), supported.end(), m.name) == supported.end()) continue;
    DreaminaVideoModel model{std::string(m.name), {}, m.min_s, m.max_s};
    // The closing " ->" keeps seedance2.0 from matching the line of seedance2.0fast.
    const std::string head = "- " + std::string(m.name) + " ->";
    bool named = false;
    for (auto line : lines) {
      const auto l = trim_start(line);
      if (!l.starts_with(head)) continue;
      if (l.find("video_resolution") != std::string_view::npos) {
        named = true;
        for (auto r : kResolutionOrder) {
          if (l.find(r) != std::string_view::npos) model.resolutions.emplace_back(r);
        }
      }
      break;
    }
    // Used when the model has no line of its own or that line does not mention video_resolution. A
    // line that mentions it without a known resolution leaves the list empty.
    if (!named) model.resolutions = {"720p"};
    out.push_back(std::move(model));
  }
  return out;
}

}  // namespace qv::providers::dreamina
