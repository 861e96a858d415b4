/*
 * Decides whether a generation turn may run and gathers what the run needs. An attempt is opened
 * or reused first, and its id goes to validation, which writes the phase, classifies the provider
 * against the engine table, refuses a bad shape, and then settles the turn key, the capsule and
 * the applied prompt. The listing of limits uses the same texts, classification and image maximum
 * as the checks, so a change to a rule here must keep the two in step.
 */
#include "core/generation/generation_request.h"

#include "core/agent_ds/visual_rules.h"
#include "core/canvas/thread_commands.h"
#include "core/generation/diagnostics.h"
#include "core/generation/task_queue.h"
#include "support/ids.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

constexpr std::uint32_t kMaxImages = 4;

// These texts are shared by the refusals below and by generation_job_limits, so both show the user
// the same wording.
constexpr std::string_view kMediaText = "不支持的生成媒体类型";
constexpr std::string_view kVideoEngineText = "请选择方舟或即梦 Seedance 2.5 视频参数";
constexpr std::string_view kVideoOptionsText = "图片生成不能携带视频参数";
constexpr std::string_view kVideoCountText = "视频生成暂不支持一次多张";
constexpr std::string_view kMaxImagesText = "每次最多生成 4 张图片";
constexpr std::string_view kSingleImageText =
    "当前生成引擎不支持多张，请改用即梦或 Quorvelle Cloud";
constexpr std::string_view kTransparentText = "透明图层仅即梦或 Quorvelle Cloud 生图支持";
constexpr std::string_view kThreadText = "新生成任务必须归属于项目画板中的创作线程";

Result<void> refuse(std::string_view text) { return fail(other_error(text)); }

// Media, video parameters, count and transparency: the checks that need no database.
Result<void> check_request_shape(const CreateImageArgs& args, const ValidatedRequest& v) {
  if (v.media != "image" && v.media != "video") return refuse(kMediaText);
  if (v.video()) {
    // The Dreamina alias does not pass here: a video needs the engine's own id or a Seedance id,
    // and its options as well.
    if (!args.video_options || !(v.classes.dreamina_own_id || v.classes.seedance)) {
      return refuse(kVideoEngineText);
    }
  } else if (args.video_options) {
    return refuse(kVideoOptionsText);
  }
  // A count of 0 passes both branches. For an image on Codex, a count of 3 gets the single-image
  // text, while 5 gets the maximum text because that test comes first.
  if (v.video()) {
    if (v.count >= 2) return refuse(kVideoCountText);
  } else {
    if (v.count > kMaxImages) return refuse(kMaxImagesText);
    if (v.count >= 2 && !v.classes.multi_capable) {
      return refuse(kSingleImageText);
    }
  }
  // The video test is needed beside multi_capable, which stays true for Dreamina even when the
  // request is a video.
  if (v.transparent && (v.video() || !v.classes.multi_capable)) {
    return refuse(kTransparentText);
  }
  // check_agent_thread dereferences both ids without testing them, so it must run after this
  // check.
  if (!args.project_id || !args.thread_id) {
    return refuse(kThreadText);
  }
  return {};
}

Result<void> check_agent_thread(db::Database& db, const CreateImageArgs& args) {
  auto thread = QV_TRY(canvas::get_creative_thread(db, *args.thread_id));
  if (!thread) return refuse("Agent 所属创作线程不存在");
  if (thread->project_id != *args.project_id) return refuse("Agent 生图项目与线程不匹配");
  return {};
}

// A job id that already has a stored job keeps that job's capsule for every later turn.
Result<std::optional<visual_profile::VisualProfileCapsule>> job_capsule(
    db::Database& db, const CreateImageArgs& args) {
  std::optional<visual_profile::VisualProfileCapsule> existing;
  // A stored row that does not parse counts as having no capsule, and the one named by the request
  // is then used.
  if (auto row = QV_TRY(get_task(db, args.job_id))) {
    if (auto job = parse_generation_job(*row)) existing = job->visual_profile;
  }
  std::optional<visual_profile::VisualProfileCapsule> loaded;
  if (args.visual_profile_id) {
    loaded =
        QV_TRY(visual_profile::load_confirmed_visual_profile_capsule(db, *args.visual_profile_id));
  }
  if (!existing) return loaded;
  // Versions are compared by hash, not by profile id. A later turn that names no profile passes
  // and keeps the stored capsule.
  if (loaded && loaded->hash != existing->hash) {
    return fail(other_error("进行中的生成会话不能切换视觉设定版本；请新建会话"));
  }
  return existing;
}

}  // namespace

ProviderClasses classify_provider(const ProviderTable& providers,
                                  const std::optional<std::string>& provider, bool video) {
  ProviderClasses c;
  // An absent provider becomes an empty id for the lookups, while the Codex test below looks at
  // the optional itself.
  const std::string_view id = provider ? std::string_view(*provider) : std::string_view();
  const auto& dreamina = providers.of(EngineKind::kDreamina);
  const auto& cloud = providers.of(EngineKind::kCloud);
  c.codex = !provider || providers.of(EngineKind::kCodex).names(id);
  c.dreamina = dreamina.names(id);
  c.dreamina_own_id = provider && !dreamina.id.empty() && id == dreamina.id;
  c.cloud = cloud.names(id);
  c.seedance = begins_with(id, cloud.reference_video_prefix);
  // Cloud ids lose this for video, Dreamina ids keep it; the limit of one video per request is
  // therefore enforced separately in check_request_shape.
  c.multi_capable = c.dreamina || (c.cloud && !video);
  return c;
}

GenerationJobLimits generation_job_limits(const ProviderTable& providers) {
  GenerationJobLimits out{.engines = {},
                          .media_text = std::string(kMediaText),
                          .video_engine_text = std::string(kVideoEngineText),
                          .video_options_text = std::string(kVideoOptionsText),
                          .video_count_text = std::string(kVideoCountText),
                          .max_images_text = std::string(kMaxImagesText),
                          .single_image_text = std::string(kSingleImageText),
                          .transparent_text = std::string(kTransparentText),
                          .thread_text = std::string(kThreadText),
                          .video_reference_text = std::string(kVideoReferenceInImageText)};
  for (const auto& p : providers.all()) {
    for (const auto& e : p.job_engines) {
      JobEngineLimits engine{.engine = std::string(e.engine), .provider = std::string(e.provider)};
      if (e.image) engine.media.emplace_back("image");
      if (e.video) engine.media.emplace_back("video");
      // Counts and transparency as check_request_shape decides them for an image request.
      const bool multi =
          e.image && classify_provider(providers, engine.provider, false).multi_capable;
      // An engine that makes videos but no images ends with a maximum of 1 and no transparency,
      // which agrees with the refusals for video requests. One that makes both is listed by its
      // image limits.
      engine.max_images = multi ? kMaxImages : 1;
      engine.transparent = multi;
      out.engines.push_back(std::move(engine));
    }
  }
  return out;
}

nlohmann::json diagnostic_request(const CreateImageArgs& a) {
  // The receipt is the request's own record, cut to the keys a diagnosis reads.
  static constexpr std::string_view kReceiptKeys[] = {
      "jobId",           "turnKey",         "prompt",
      "promptRaw",       "referenceImages", "referenceNodeIds",
      "media",           "videoOptions",    "provider",
      "ratio",           "count",           "transparent",
      "sessionId",       "projectId",       "threadId",
      "exactReferences", "parentNodeId",    "parentAssetPath"};
  // Reading the serialized form gives the receipt the request's own key names. A key in the list
  // that the record does not have would come out as null, without an error.
  const nlohmann::json request(json::write_json(a));
  nlohmann::json r = nlohmann::json::object();
  for (const auto key : kReceiptKeys) {
    const std::string name(key);
    auto it = request.find(name);
    r[name] = it != request.end() ? *it : nlohmann::json(nullptr);
  }
  return r;
}

Result<std::string> open_generation_attempt(db::Database& db, const CreateImageArgs& args) {
  // A given id is returned without a database call, so a request whose attempt is already open
  // does not get a second one.
  if (args.diagnostic_id) return *args.diagnostic_id;
  return record_generation_diagnostic(db, diagnostic_request(args));
}

Result<ValidatedRequest> validate_generation_request(db::Database& db,
                                                     const ProviderTable& providers,
                                                     std::string_view attempt_id,
                                                     CreateImageArgs args) {
  // Written before the first check, so a refused request leaves its attempt at this phase with the
  // references it came with.
  QV_TRY(advance_generation_diagnostic_phase(db, attempt_id, args.job_id, "validation",
                                             args.reference_images));
  ValidatedRequest v;
  v.media = args.media.value_or("image");
  v.count = args.count.value_or(1);
  v.transparent = args.transparent.value_or(false);
  // Needs v.media to be set already, since v.video() reads it and cloud ids classify differently
  // for video.
  v.classes = classify_provider(providers, args.provider, v.video());
  QV_TRY(check_request_shape(args, v));
  // Runs after the shape check, which guarantees the project and thread ids it dereferences.
  if (args.internal_agent.value_or(false)) QV_TRY(check_agent_thread(db, args));
  v.turn_key = args.turn_key ? *args.turn_key : ids::new_ulid(db.clock());
  v.capsule = QV_TRY(job_capsule(db, args));
  v.applied_prompt =
      v.capsule ? agent_ds::visual_rule_labels(args.prompt, *v.capsule) : args.prompt;
  // Must stay last: the move empties args, which the steps above still read.
  v.args = std::move(args);
  return v;
}

}  // namespace qv::core::generation
