// Library video tools: trimming a video in place or into a new asset (one at a time, a second
// request is refused at once) and its poster (requests queue).
#include "commands/video_tools.h"

#include "commands/register.h"
#include "core/events.h"
#include "core/video_tools/poster.h"
#include "core/video_tools/trim.h"
#include "lib/command_rows.h"
#include "support/json_record.h"

namespace qv::commands {

using lib::CallContext;

namespace {

// Cuts a library video and makes its poster, each as a coroutine that holds a permit while the
// work runs on the blocking pool. The two permits are separate, so a trim does not hold up a
// poster. Exceptions are turned into results inside the blocking step, and a successful trim tells
// the pages that the assets changed.
struct TrimVideoArgs {
  std::string source_path;
  double start = 0;
  double end = 0;
  bool overwrite = false;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "TrimVideoArgs"}, json::field("sourcePath", &TrimVideoArgs::source_path),
      json::field("start", &TrimVideoArgs::start), json::field("end", &TrimVideoArgs::end),
      json::field("overwrite", &TrimVideoArgs::overwrite),
      json::field("projectId", &TrimVideoArgs::project_id));
};

struct VideoPosterArgs {
  std::string source_path;
  static constexpr auto json_record = json::record(
      {.name = "VideoPosterArgs"}, json::field("sourcePath", &VideoPosterArgs::source_path));
};

lib::Task<core::assets::Asset> trim_video(VideoToolCommands c, CallContext ctx, TrimVideoArgs a) {
  // Tries once and does not wait: while one trim runs, the next is refused with a text asking to
  // retry. The permit is held in this frame.
  auto permit = c.trim_permit->try_acquire();
  if (!permit) co_return fail(AppError::other("另一个视频正在保存，请稍后重试"));
  // Borrowed pointers into the services that c owns; c sits in the frame and so outlives the
  // blocking step.
  const core::video_tools::TrimContext trim{c.paths.get(), c.workspace.get(), c.db.get()};
  const core::video_tools::TrimRequest request{a.source_path, a.start, a.end, a.overwrite,
                                               a.project_id};
  auto trimmed = co_await ctx.blocking([&] {
    try {
      return core::video_tools::trim_video_file(trim, request);
    } catch (const std::exception& e) {
      // The type is spelled out because both returns of the lambda must have the same one for it
      // to be deduced.
      return Result<core::assets::Asset>(fail(AppError::other(e.what())));
    }
  });
  auto asset = QV_CO_TRY(std::move(trimmed));
  // Reached only when the trim succeeded, as the line above returns on an error.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return asset;
}

lib::Task<std::optional<std::string>> video_poster(VideoToolCommands c, CallContext ctx,
                                                   VideoPosterArgs a) {
  // The permit stays in this frame for the whole blocking run and goes back once, here.
  auto permit = co_await c.poster_permit->acquire();
  auto poster = co_await ctx.blocking([&] {
    try {
      return core::video_tools::make_video_poster(*c.paths, *c.db, a.source_path);
    } catch (const std::exception& e) {
      return Result<std::optional<std::string>>(fail(AppError::other(e.what())));
    }
  });
  // Given back before the macro below, which returns early on an error.
  permit.release();
  co_return QV_CO_TRY(std::move(poster));
}

}  // namespace

Result<void> register_video_tool_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  // Made once at registration and captured by both closures, so separate calls meet at the same
  // permits. Creating them inside a closure would give each call its own and limit nothing.
  auto trim = AsyncSemaphore::create(1);
  auto poster = AsyncSemaphore::create(1);
  QV_TRY(dispatcher.add<TrimVideoArgs, core::assets::Asset>(
      "trim_video", [deps, trim, poster](CallContext ctx, TrimVideoArgs a) {
        return trim_video(VideoToolCommands::from(*deps, trim, poster), std::move(ctx),
                          std::move(a));
      }));
  return dispatcher.add<VideoPosterArgs, std::optional<std::string>>(
      "video_poster", [deps, trim, poster](CallContext ctx, VideoPosterArgs a) {
        return video_poster(VideoToolCommands::from(*deps, trim, poster), std::move(ctx),
                            std::move(a));
      });
}

}  // namespace qv::commands
