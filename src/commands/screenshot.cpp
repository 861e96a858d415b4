// The screenshot tool's commands: capture sessions, their windows' pictures, output, clipboard
// pins and the two global shortcuts.
#include "commands/screenshot.h"

#include "commands/register.h"
#include "core/screenshot/screenshot_state.h"
#include "core/screenshot/shortcut_service.h"
#include "lib/command_rows.h"
#include "lib/settings.h"

namespace qv::commands {

using lib::CallContext;
namespace shot = core::screenshot;

namespace {

// The screenshot core reports failures as plain text. This turns such a text into an AppError, so
// that handlers can pass it on with QV_TRY.
Result<void> text_status(const shot::TextStatus& r) {
  if (!r) return fail(AppError::other(r.error()));
  return {};
}

// Decides by the label of the calling window. Handlers run it before they ask for the services, so
// a window that is refused learns nothing about whether those are available.
Result<void> check_window(const CallContext& ctx) {
  return text_status(shot::check_screenshot_window(ctx.window()));
}

struct SessionArgs {
  std::string session;
  static constexpr auto json_record = json::record({.name = "ScreenshotSessionArgs"},
                                                   json::field("session", &SessionArgs::session));
};

struct CancelArgs {
  // May be absent; the value is passed to run_screenshot_task as it came, with or without a
  // session.
  std::optional<std::string> session;
  static constexpr auto json_record =
      json::record({.name = "ScreenshotCancelArgs"}, json::field("session", &CancelArgs::session));
};

struct OutputArgs {
  std::string data;
  std::string action;
  // Optional in the record, yet required in practice for windows labelled "snip-" or "pin-", where
  // screenshot_output refuses a call without it.
  std::optional<std::string> session;
  static constexpr auto json_record = json::record(
      {.name = "ScreenshotOutputArgs"}, json::field("data", &OutputArgs::data),
      json::field("action", &OutputArgs::action), json::field("session", &OutputArgs::session));
};

struct RecordArgs {
  bool recording = false;
  static constexpr auto json_record = json::record(
      {.name = "ScreenshotRecordArgs"}, json::field("recording", &RecordArgs::recording));
};

struct SetShortcutsArgs {
  lib::ScreenshotShortcuts shortcuts;
  static constexpr auto json_record =
      json::record({.name = "ScreenshotSetShortcutsArgs"},
                   json::field("shortcuts", &SetShortcutsArgs::shortcuts));
};

struct ShortcutStatus {
  // Null when no shortcut error is stored.
  std::optional<std::string> error;
  static constexpr auto json_record = json::record({.name = "ScreenshotShortcutStatus"},
                                                   json::field("error", &ShortcutStatus::error));
};

// Works on a snapshot of the settings, so both texts come from the same moment. The order is
// capture, then paste, as in the new pair built by screenshot_set_shortcuts.
shot::ShortcutTexts stored_texts(const lib::SettingsState& settings) {
  auto s = lib::settings_snapshot(settings).screenshot_shortcuts;
  return {s.capture, s.paste};
}

lib::Task<std::nullptr_t> screenshot_start(ScreenshotCommands deps, CallContext ctx, lib::NoArgs) {
  QV_CO_TRY(check_window(ctx));
  auto* s = QV_CO_TRY(deps.get());
  auto started = co_await shot::start_screenshot_capture(s->env);
  if (!started) co_return fail(AppError::other(started.error()));
  co_return nullptr;
}

// Having no session is not an error: the reply is then null, and the page has to be ready for
// that.
Result<std::optional<std::string>> screenshot_session(ScreenshotCommands deps, CallContext& ctx,
                                                      lib::NoArgs) {
  QV_TRY(check_window(ctx));
  auto* s = QV_TRY(deps.get());
  return shot::current_screenshot_session(*s->env.state, ctx.window());
}

Result<std::nullptr_t> screenshot_show(ScreenshotCommands deps, CallContext& ctx,
                                       SessionArgs args) {
  QV_TRY(check_window(ctx));
  auto* s = QV_TRY(deps.get());
  QV_TRY(text_status(shot::screenshot_show(s->env, ctx.window(), args.session)));
  return nullptr;
}

lib::Task<std::nullptr_t> screenshot_cancel(ScreenshotCommands deps, CallContext ctx,
                                            CancelArgs args) {
  QV_CO_TRY(check_window(ctx));
  auto* s = QV_CO_TRY(deps.get());
  auto ended = co_await shot::run_screenshot_task(s->env, std::move(args.session));
  if (!ended) co_return fail(AppError::other(ended.error()));
  co_return nullptr;
}

lib::Task<bool> screenshot_output(ScreenshotCommands deps, CallContext ctx, OutputArgs args) {
  QV_CO_TRY(check_window(ctx));
  auto* s = QV_CO_TRY(deps.get());
  // The context is the coroutine's own parameter, so the label stays valid across the waits below.
  const std::string& label = ctx.window();
  const bool snip = label.starts_with("snip-");
  // Only windows tied to a session are checked against it; other windows that passed check_window
  // go straight to the output.
  if (snip || label.starts_with("pin-")) {
    auto current = shot::current_screenshot_session(*s->env.state, label);
    // Refused in three cases: the window has no session now, the caller sent none, or the two
    // differ. With "a" current and "b" sent, a late call from an old session writes nothing.
    if (!current || !args.session || *current != *args.session) {
      co_return fail(AppError::other(std::string(shot::kSessionEnded)));
    }
  }
  auto env = s->env;
  auto written = co_await ctx.blocking(
      [&] { return shot::write_screenshot_output(env, args.data, args.action, label); });
  if (!written) co_return fail(AppError::other(written.error()));
  // The session ends only if something was written and the caller is a snip window. A result of
  // false leaves it running, and a pin window keeps its session either way.
  if (*written && snip) {
    auto ended = co_await shot::run_screenshot_task(env, args.session);
    if (!ended) co_return fail(AppError::other(ended.error()));
  }
  co_return *written;
}

lib::Task<std::nullptr_t> screenshot_paste(ScreenshotCommands deps, CallContext ctx, lib::NoArgs) {
  QV_CO_TRY(check_window(ctx));
  auto* s = QV_CO_TRY(deps.get());
  auto env = s->env;
  // Reading the clipboard and pinning the image run in a blocking step, off the async workers.
  auto pinned = co_await ctx.blocking([&] { return shot::pin_clipboard_image(env); });
  if (!pinned) co_return fail(AppError::other(pinned.error()));
  co_return nullptr;
}

lib::Task<std::nullptr_t> screenshot_set_shortcuts(ScreenshotCommands deps, CallContext ctx,
                                                   SetShortcutsArgs args) {
  // Stricter than check_window: changing settings is left to the main window, even though other
  // windows may use the rest of the tool.
  if (ctx.window() != "main") co_return fail(AppError::other("仅主窗口可修改快捷键"));
  // Called only for its error, so that the command stops here when the services are unavailable;
  // the work below goes through the copied pointers.
  QV_CO_TRY(deps.get());
  auto services = deps.services;
  auto settings = deps.settings;
  const shot::ShortcutTexts next{args.shortcuts.capture, args.shortcuts.paste};
  auto result = co_await ctx.blocking([&]() -> shot::TextStatus {
    // Saving is handed over as a callback along with the old and new texts, so
    // set_screenshot_shortcuts controls when the settings are stored and learns whether that
    // failed.
    auto save = [&]() -> shot::TextStatus {
      // The change starts from the settings that update passes in and replaces only the shortcuts,
      // so other settings keep their current values.
      auto r = settings->update([&](const lib::AppSettings& current) {
        auto copy = current;
        copy.screenshot_shortcuts = args.shortcuts;
        return copy;
      });
      // The callback can only report text, so the error is flattened here and wrapped in an
      // AppError again at the end of the command.
      if (!r) return std::unexpected(format_app_error(r.error()));
      return {};
    };
    return shot::set_screenshot_shortcuts(*services->env.state, *services->keys, next,
                                          stored_texts(*settings), save);
  });
  if (!result) co_return fail(AppError::other(result.error()));
  co_return nullptr;
}

Result<std::nullptr_t> screenshot_record_shortcut(ScreenshotCommands deps, CallContext& ctx,
                                                  RecordArgs args) {
  if (ctx.window() != "main") return fail(AppError::other("仅主窗口可录入快捷键"));
  auto* s = QV_TRY(deps.get());
  // The flag lives in the shared screenshot state and stays set until a call with false arrives,
  // so the page must send one when recording ends.
  s->env.state->shortcut_recording.store(args.recording);
  return nullptr;
}

Result<ShortcutStatus> screenshot_shortcut_status(ScreenshotCommands deps, CallContext& ctx,
                                                  lib::NoArgs) {
  QV_TRY(check_window(ctx));
  auto* s = QV_TRY(deps.get());
  // The lock is held until the reply has been built, so the error text is copied whole while
  // another thread may want to replace it.
  std::lock_guard lock(s->env.state->shortcut_error_mu);
  return ShortcutStatus{s->env.state->shortcut_error};
}

// The session's picture as PNG bytes.
Result<std::string> screenshot_png(const ScreenshotCommands& deps, CallContext& ctx,
                                   const SessionArgs& args) {
  QV_TRY(check_window(ctx));
  auto* s = QV_TRY(deps.get());
  // Both the window and the session id are passed on, so the lookup does not depend on the id
  // alone.
  auto r = shot::screenshot_image(*s->env.state, ctx.window(), args.session);
  if (!r) return fail(AppError::other(r.error()));
  return std::move(*r);
}

}  // namespace

Result<void> register_screenshot_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<ScreenshotCommands> d(dispatcher, deps);
  QV_TRY(d.add("screenshot_start", screenshot_start));
  QV_TRY(d.add("screenshot_session", screenshot_session));
  QV_TRY(d.add("screenshot_show", screenshot_show));
  QV_TRY(d.add("screenshot_cancel", screenshot_cancel));
  QV_TRY(d.add("screenshot_output", screenshot_output));
  QV_TRY(d.add("screenshot_paste", screenshot_paste));
  QV_TRY(d.add("screenshot_set_shortcuts", screenshot_set_shortcuts));
  QV_TRY(d.add("screenshot_record_shortcut", screenshot_record_shortcut));
  QV_TRY(d.add("screenshot_shortcut_status", screenshot_shortcut_status));
  // The picture goes to the page as raw bytes, as file reads do.
  QV_TRY((dispatcher.add<SessionArgs, lib::BytesReply>(
      "screenshot_image", [deps](CallContext& ctx, SessionArgs args, lib::Reply reply) {
        // The dependencies are read inside the handler, once per call, because they may not be
        // complete yet when this row is registered.
        auto png = screenshot_png(ScreenshotCommands::from(*deps), ctx, args);
        // Returning right after the rejection keeps the reply to one answer; the success path
        // below gives the other possible one.
        if (!png) return reply.reject(png.error());
        reply.resolve_bytes(std::move(*png));
      })));
  return {};
}

}  // namespace qv::commands
