// Prompts, their links to assets, prompt packs and presets.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/organisation/presets.h"
#include "core/organisation/prompts.h"
#include "core/records/analyses.h"
#include "lib/command_rows.h"
#include "prompt/prompt_pack.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

// Handles the commands that write prompts, tie them to assets, assemble a prompt pack from chosen
// assets and maintain presets. The handlers share one path: copy the database handle, make one
// core call through ctx.blocking, let QV_CO_TRY turn a failure into the command's failure, then
// reply with a string, null or the data read. The three preset writers add a step and emit
// kPresetsChanged once the write has succeeded. The prompt handlers emit no event here, so a
// caller that changes a prompt has to refresh its own view.
struct CreatePromptArgs {
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  static constexpr auto json_record = json::record(
      {.name = "CreatePromptArgs"}, json::field("title", &CreatePromptArgs::title),
      json::field("body", &CreatePromptArgs::body), json::field("kind", &CreatePromptArgs::kind));
};

// Carries no kind, so this command has no way to change the one given when the prompt was created.
struct UpdatePromptArgs {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  static constexpr auto json_record = json::record(
      {.name = "UpdatePromptArgs"}, json::field("id", &UpdatePromptArgs::id),
      json::field("title", &UpdatePromptArgs::title), json::field("body", &UpdatePromptArgs::body));
};

// The role travels with the link and not with the prompt, so one prompt can be sent with different
// roles for different assets.
struct LinkPromptArgs {
  std::string asset_id;
  std::string prompt_id;
  std::string role;
  static constexpr auto json_record =
      json::record({.name = "LinkPromptArgs"}, json::field("assetId", &LinkPromptArgs::asset_id),
                   json::field("promptId", &LinkPromptArgs::prompt_id),
                   json::field("role", &LinkPromptArgs::role));
};

// Names only the asset and the prompt. A caller cannot single out one role when removing a link.
struct UnlinkPromptArgs {
  std::string asset_id;
  std::string prompt_id;
  static constexpr auto json_record = json::record(
      {.name = "UnlinkPromptArgs"}, json::field("assetId", &UnlinkPromptArgs::asset_id),
      json::field("promptId", &UnlinkPromptArgs::prompt_id));
};

struct CreatePresetArgs {
  std::string name;
  std::string body;
  static constexpr auto json_record =
      json::record({.name = "CreatePresetArgs"}, json::field("name", &CreatePresetArgs::name),
                   json::field("body", &CreatePresetArgs::body));
};

// Name and body are both plain strings, not optional ones, so a caller who changes just one of
// them sends the other along unchanged.
struct UpdatePresetArgs {
  std::string id;
  std::string name;
  std::string body;
  static constexpr auto json_record = json::record(
      {.name = "UpdatePresetArgs"}, json::field("id", &UpdatePresetArgs::id),
      json::field("name", &UpdatePresetArgs::name), json::field("body", &UpdatePresetArgs::body));
};

// Title and kind go to the core call as optionals, so a missing value stays distinct from an empty
// string up to that point.
lib::Task<std::string> create_prompt(LibraryCommands library, CallContext ctx, CreatePromptArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::organisation::create_prompt(*db, a.title, a.body, a.kind); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::nullptr_t> update_prompt(LibraryCommands library, CallContext ctx,
                                        UpdatePromptArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return core::organisation::update_prompt(*db, a.id, a.title, a.body); });
  // The call yields no value of interest, and the macro is here for its early exit: without it a
  // failed write would still be answered with null, which callers read as success.
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// The id is the only input, and the core call alone settles what happens to links that still point
// at the prompt.
lib::Task<std::nullptr_t> delete_prompt(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] { return core::organisation::delete_prompt(*db, a.id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Linking goes through core::records while unlinking goes through core::organisation. A change to
// how links are stored has to cover both modules.
lib::Task<std::nullptr_t> link_prompt(LibraryCommands library, CallContext ctx, LinkPromptArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return core::records::link_asset_prompt(*db, a.asset_id, a.prompt_id, a.role); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::nullptr_t> unlink_prompt(LibraryCommands library, CallContext ctx,
                                        UnlinkPromptArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return core::organisation::unlink_asset_prompt(*db, a.asset_id, a.prompt_id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::vector<core::organisation::LinkedPrompt>> list_prompts_by_asset(
    LibraryCommands library, CallContext ctx, AssetIdArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::organisation::list_asset_prompts(*db, a.asset_id); });
  co_return QV_CO_TRY(std::move(result));
}

// Passes the ids on in the order and with the repeats they arrived with; nothing is sorted or
// filtered here.
lib::Task<prompt::PromptPack> assemble_pack(LibraryCommands library, CallContext ctx,
                                            AssetIdsArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return prompt::assemble_prompt_pack(*db, a.asset_ids); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::vector<core::organisation::Preset>> list_presets(LibraryCommands library,
                                                                CallContext ctx, lib::NoArgs) {
  auto db = library.db;
  auto result = co_await ctx.blocking([&] { return core::organisation::list_presets(*db); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::string> create_preset(LibraryCommands library, CallContext ctx, CreatePresetArgs a) {
  auto db = library.db;
  auto id_result =
      co_await ctx.blocking([&] { return core::organisation::create_preset(*db, a.name, a.body); });
  // Unwrapped into a local before the event is sent. A failure leaves the coroutine on this line,
  // so listeners are not told of a preset that was never created.
  auto id = QV_CO_TRY(std::move(id_result));
  // The event carries null and not the preset, so listeners learn only that something changed and
  // have to fetch the list again.
  ctx.app().emit_event(core::events::kPresetsChanged, nullptr);
  co_return id;
}

lib::Task<std::nullptr_t> update_preset(LibraryCommands library, CallContext ctx,
                                        UpdatePresetArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return core::organisation::update_preset(*db, a.id, a.name, a.body); });
  // Has to stay ahead of the event, so that the change is announced only after the write went
  // through.
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kPresetsChanged, nullptr);
  co_return nullptr;
}

lib::Task<std::nullptr_t> delete_preset(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] { return core::organisation::delete_preset(*db, a.id); });
  QV_CO_TRY(std::move(done));
  // Sends the same event as creating and updating, so one listener covers all three, but it cannot
  // tell from the event which preset is gone.
  ctx.app().emit_event(core::events::kPresetsChanged, nullptr);
  co_return nullptr;
}

}  // namespace

// The strings are the names callers use, so changing one breaks them even though the handler keeps
// working. The first row that fails ends the registration with its error.
Result<void> register_library_prompt_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("create_prompt", create_prompt));
  QV_TRY(d.add("update_prompt", update_prompt));
  QV_TRY(d.add("delete_prompt", delete_prompt));
  QV_TRY(d.add("link_prompt", link_prompt));
  QV_TRY(d.add("unlink_prompt", unlink_prompt));
  QV_TRY(d.add("list_prompts_by_asset", list_prompts_by_asset));
  QV_TRY(d.add("assemble_pack", assemble_pack));
  QV_TRY(d.add("list_presets", list_presets));
  QV_TRY(d.add("create_preset", create_preset));
  QV_TRY(d.add("update_preset", update_preset));
  QV_TRY(d.add("delete_preset", delete_preset));
  return {};
}

}  // namespace qv::commands
